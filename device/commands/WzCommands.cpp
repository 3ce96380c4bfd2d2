#include "device/commands/WzCommands.h"

namespace Device
{

CWzCommands::CWzCommands(StreamIO::CIoStream* stream) : m_pStream(stream) {}

CWzCommands::~CWzCommands() = default;

} // namespace Device

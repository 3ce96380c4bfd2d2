/*
 * Builds the engine, recalling what its port's earlier engine left owed; without a stream nothing
 * is owed.
 */
#include "device/commands/WzCommands.h"

namespace Device
{

CWzCommands::CWzCommands(StreamIO::CIoStream* stream)
    : m_pStream(stream),
      m_Owed(stream != nullptr ? COwedParts::RecallForPort(stream->GetName()) : COwedParts())
{
}

CWzCommands::~CWzCommands() = default;

} // namespace Device

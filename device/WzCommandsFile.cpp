// File transfer is not available in this build yet: every operation fails without sending anything.
#include "device/WzCommands.h"

namespace Device
{

bool CWzCommands::SaveFile(const std::wstring&, StreamIO::CIoStream*)
{
    return false;
}

bool CWzCommands::SaveEmptyFile(const std::wstring&)
{
    return false;
}

bool CWzCommands::MoveFile(const std::wstring&, const std::wstring&)
{
    return false;
}

bool CWzCommands::DeleteFile(const std::wstring&)
{
    return false;
}

} // namespace Device

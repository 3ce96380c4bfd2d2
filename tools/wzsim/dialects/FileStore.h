// The instrument's file system as the file-transfer commands of the text dialect see it: DELF, MOVF,
// SAVE, LOAD, REQF, DIRS and SS, kept in memory per instrument.
#pragma once

#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace wzsim
{

struct SFileFaults
{
    bool bRefuse = false;         // SAVE and REQF answer "N"
    int64_t nAnnounceLength = -1; // LOAD and REQF announce this length instead of the file's
    bool bShortData = false;      // LOAD and REQF send one byte less than they announce
};

struct SFileStore
{
    // Paths as the instrument knows them (the host's doubled backslashes undone), to contents.
    std::map<std::string, std::string> files;
    // The data block of the SS request, and whether it comes behind the "SS" prefix and its byte.
    std::string strSsData = "SS-BLOCK";
    bool bSsPrefixed = false;
    uint16_t nLastSelector = 0; // of the last DIRS
    SFileFaults faults;
};

SFileStore& Files(CInstrument& instrument);

// The file-transfer commands, looked up by the text dialect after the common ones.
std::span<const STextCommand> FileTextCommands();

// The listing DIRS answers for the store: "<name>,<size>;" per file.
std::string DirectoryListing(const SFileStore& store);

} // namespace wzsim

// The serial-port stream through which the library talks to an instrument on a COM port.
#pragma once

#include "streamio/serial/FileStream.h"
#include "streamio/serial/Rs232Settings.h"

#include <cstdint>

namespace StreamIO
{

class CRs232Stream : public CFileStream
{
public:
    explicit CRs232Stream(const wchar_t* name = nullptr);
    ~CRs232Stream() override;

    // Opens again with the stored name and flags and applies m_Settings again.
    bool Reopen() override;
    void PurgeInput() override;
    uint32_t GetInputCount() override;
    uint32_t GetByteRate() override;
    bool CanSeek() override;
    uint32_t GetLength() override;
    uint32_t GetPosition() override;
    uint32_t Seek(int32_t distance, int origin) override;
    uint32_t SeekTo(uint32_t position) override;
    void Truncate() override;

    // Opens \\.\COM<port> as an existing object; applies settings (copied into m_Settings) or, without
    // a record, reads the port's present state into m_Settings. A record without its marker gives false
    // and errInvalidParameter without opening anything. True when the error is 0 afterwards; when
    // applying the settings failed the port stays open.
    virtual bool OpenPort(uint32_t port, uint32_t flags, const SRs232Settings* settings);
    // The port's present settings; false with the code stored (and the record all zeros) on failure.
    virtual bool GetSettings(SRs232Settings& out);
    // Applies a record (not copied into m_Settings); false with the code stored when the port refuses
    // it or the record is not one a port can take (errInvalidParameter).
    virtual bool SetSettings(const SRs232Settings& settings);

    const SRs232Settings& Settings() const { return m_Settings; }

protected:
    SRs232Settings m_Settings;

private:
    int ReadPortState(SRs232Settings& out);
    int ApplyPortState(const SRs232Settings& settings);
    int ApplyModemLines(uint8_t flow);
};

} // namespace StreamIO

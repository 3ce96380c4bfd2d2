// The stream of an instrument bound to the WinUSB transport: the same bulk pipes as CUsbHostStream,
// reached through a claimed interface instead of per-pipe handles (so its two pipe handles stay unset).
#pragma once

#include "streamio/usb/UsbHostStream.h"

namespace StreamIO
{

class CWinUsbHostStream : public CUsbHostStream
{
public:
    explicit CWinUsbHostStream(const wchar_t* name = nullptr);
    ~CWinUsbHostStream() override;

    void CloseOrThrow() override;
    void Flush() override;
    bool AbortTransfers() override;
    bool IsOpen() override;

    bool Open(const std::wstring& name, uint32_t flags) override;
    void OpenPipes(uint32_t flags) override;

protected:
    SUsbPipe ReadPipe() const override { return HasWinUsb() ? m_nPipeIn : SUsbPipe{}; }
    SUsbPipe WritePipe() const override { return HasWinUsb() ? m_nPipeOut : SUsbPipe{}; }
    int ShortReadError(int transferCode) const override;

    static constexpr int kNoInterface = -1;

    // The claimed interface (WinUSB's interface handle); kNoInterface when none.
    int m_hWinUsb = kNoInterface;
    SUsbPipe m_nPipeIn;
    SUsbPipe m_nPipeOut;

private:
    bool HasWinUsb() const { return m_hWinUsb != kNoInterface; }
    void ForgetWinUsb();
    [[noreturn]] void FailOpenPipes(int code);
};

} // namespace StreamIO

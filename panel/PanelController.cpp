#include "panel/PanelController.h"

#include "util/Text.h"

#include <array>
#include <cstdlib>
#include <cwctype>
#include <vector>

#ifndef WZ_PANEL_DEFAULT_IP
#define WZ_PANEL_DEFAULT_IP "192.168.0.100"
#endif

namespace Panel
{
namespace
{

struct SFieldRule
{
    EField eField;
    long long nMin;
    long long nMax;
    std::wstring_view strMessage;
};

constexpr std::array kFieldRules = {
    SFieldRule{EField::DeviceType, 0, 32, L"Device type: please enter an integer between 0 and 32."},
    SFieldRule{EField::Port, 1, 1024, L"Port: please enter an integer between 1 and 1024."},
    SFieldRule{EField::ConnectTimeout, 0, 100000,
               L"Connect timeout in ms: please enter an integer between 0 and 100000."},
    SFieldRule{EField::ReadTimeout, -2147483647LL - 1, 2147483647LL,
               L"Read timeout in ms: please enter an integer between -2147483648 and 2147483647."},
};

constexpr std::wstring_view kIpAddressMessage =
    L"Ip Address: please enter four numbers between 0 and 255, separated by dots.";

const SFieldRule& RuleFor(EField field)
{
    for (const SFieldRule& rule : kFieldRules)
        if (rule.eField == field) return rule;
    return kFieldRules.front();
}

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// A decimal integer with optional blanks around it and an optional sign; nullopt for anything else,
// also for a number too long to be in any field's range.
std::optional<long long> ParseInteger(std::wstring_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    bool bNegative = false;
    if (!text.empty() && (text.front() == L'+' || text.front() == L'-'))
    {
        bNegative = text.front() == L'-';
        text.remove_prefix(1);
    }
    constexpr size_t kMaxDigits = 12;
    if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
    long long value = 0;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + (c - L'0');
    }
    return bNegative ? -value : value;
}

std::optional<long long> ParseField(std::wstring_view text, EField field)
{
    const SFieldRule& rule = RuleFor(field);
    std::optional<long long> value = ParseInteger(text);
    if (!value || *value < rule.nMin || *value > rule.nMax) return std::nullopt;
    return value;
}

// 1, 2 or 4 for the entries of the interface list; 0 when nothing is selected.
uint16_t InterfaceMask(int index)
{
    if (index < 0 || index >= 16) return 0;
    return static_cast<uint16_t>(1u << index);
}

// The bytes the library left in a zeroed buffer, up to the first zero byte.
std::wstring BufferText(const std::vector<char>& buffer, int32_t count)
{
    size_t limit = std::min(static_cast<size_t>(count), buffer.size());
    size_t length = 0;
    while (length < limit && buffer[length] != '\0')
        ++length;
    return wz::AnsiToWide(std::string_view(buffer.data(), length));
}

std::wstring AnswerText(int32_t result, const std::vector<char>& answer)
{
    if (result < 0) return std::wstring(Texts::kSendFailed);
    std::wstring text(Texts::kSendOk);
    if (result > 0)
        text += BufferText(answer, result);
    else
        text += Texts::kNoReply;
    return text;
}

class CBusyScope
{
public:
    explicit CBusyScope(CPanelView& view) : m_View(view) { m_View.SetBusy(true); }
    ~CBusyScope() { m_View.SetBusy(false); }
    CBusyScope(const CBusyScope&) = delete;
    CBusyScope& operator=(const CBusyScope&) = delete;

private:
    CPanelView& m_View;
};

} // namespace

CPanelController::CPanelController(CWzApi& api, CPanelView& view) : m_Api(api), m_View(view) {}

CPanelController::~CPanelController()
{
    if (m_nHandle != 0) m_Api.DisconnectDevice(m_nHandle);
}

bool CPanelController::Start()
{
    if (m_Api.CheckCompatibility(kApiMajor, kApiMinor) > 1)
    {
        m_View.ShowMessage(Texts::kIncompatibleVersion);
        return false;
    }
    UpdateControls();
    return true;
}

SFieldValues CPanelController::InitialFields() const
{
    SFieldValues fields;
    SSettings settings;
    fields.strDeviceType = std::to_wstring(settings.nDeviceType);
    fields.strPort = std::to_wstring(settings.nPort);
    fields.strConnectTimeout = std::to_wstring(settings.nConnectTimeoutMs);
    fields.strReadTimeout = std::to_wstring(settings.nReadTimeoutMs);
    fields.strIpAddress = PresetIpAddress();
    fields.nInterface = kInterfaceUsb;
    fields.bScan = false;
    return fields;
}

void CPanelController::Connect(const SFieldValues& fields)
{
    std::optional<SSettings> settings = TakeFieldValues(fields);
    if (!settings) return;
    std::optional<std::string> address = NormaliseIpAddress(fields.strIpAddress);
    if (!address)
    {
        m_View.ShowMessage(kIpAddressMessage);
        m_View.FocusField(EField::IpAddress);
        return;
    }
    if (m_nHandle != 0) ReleaseInstrument();
    if (settings->nDeviceType == kPlatformDeviceType && fields.nInterface == kInterfaceSerial)
    {
        m_View.ShowMessage(Texts::kSerialNotSupported);
        m_View.SelectInterface(kInterfaceUsb);
        return;
    }
    m_nHandle =
        m_Api.ConnectDevice(static_cast<uint16_t>(settings->nDeviceType), InterfaceMask(fields.nInterface),
                            fields.bScan ? 1 : 0, static_cast<uint16_t>(settings->nPort), address->c_str(),
                            static_cast<uint32_t>(settings->nConnectTimeoutMs));
    if (m_nHandle == 0) m_View.ShowMessage(Texts::kConnectionFailed);
    UpdateControls();
}

void CPanelController::Disconnect()
{
    if (m_nHandle != 0) ReleaseInstrument();
    m_bContinuousRead = false;
    UpdateControls();
    m_View.SetReadOutput(L"");
    m_View.SetAnswer(L"");
    m_View.ClearCommand();
}

void CPanelController::SendCommand(std::wstring_view command)
{
    std::vector<char> answer(kAnswerSize + 1, '\0');
    m_View.SetAnswer(L"");
    // A command that has no Windows-1252 form is not sent in a substitute form: the library gets null.
    std::optional<std::string> bytes = wz::WideToAnsi(command);
    int32_t result = m_Api.SendCMD(m_nHandle, bytes ? bytes->c_str() : nullptr, answer.data(), kAnswerSize,
                                   kDefaultCommandTimeout);
    m_View.SetAnswer(AnswerText(result, answer));
}

void CPanelController::Read(const SFieldValues& fields)
{
    std::optional<SSettings> settings = TakeFieldValues(fields);
    if (!settings) return;
    CBusyScope busy(m_View);
    std::vector<char> buffer(kReadSize + 1, '\0');
    m_View.SetReadOutput(Texts::kReading);
    int32_t result = m_Api.Read(m_nHandle, buffer.data(), kReadSize, settings->nReadTimeoutMs);
    std::wstring text = result > 0 ? BufferText(buffer, result) : std::wstring(Texts::kReadTimedOut);
    m_View.SetReadOutput(WithLineBreaks(std::move(text)));
}

void CPanelController::SetContinuousRead(bool bOn)
{
    m_bContinuousRead = bOn && m_nHandle != 0;
    UpdateControls();
}

void CPanelController::OnTimer()
{
    if (!m_bContinuousRead || m_nHandle == 0) return;
    std::vector<char> buffer(kReadSize + 1, '\0');
    int32_t result = m_Api.Read(m_nHandle, buffer.data(), kReadSize, kPollTimeout);
    if (result > 0) m_View.AppendReadOutput(WithLineBreaks(BufferText(buffer, result)));
}

void CPanelController::ClearOutput()
{
    m_View.SetReadOutput(L"");
}

void CPanelController::DeviceTypeEdited(const SFieldValues& fields)
{
    // Only the field being typed into is looked at, and silently: a half-typed value is no error yet.
    std::optional<long long> type = ParseField(fields.strDeviceType, EField::DeviceType);
    if (type && *type == kPlatformDeviceType && fields.nInterface == kInterfaceSerial)
        m_View.SelectInterface(kInterfaceUsb);
}

bool CPanelController::AcceptClose(const SFieldValues& fields)
{
    return TakeFieldValues(fields).has_value();
}

void CPanelController::Close()
{
    m_bContinuousRead = false;
    if (m_nHandle != 0) ReleaseInstrument();
    UpdateControls();
}

std::wstring CPanelController::PresetIpAddress()
{
    if (const char* configured = std::getenv("WZLINK_PANEL_IP"))
        if (std::optional<std::string> address = NormaliseIpAddress(wz::AnsiToWide(configured)))
            return wz::AnsiToWide(*address);
    return wz::AnsiToWide(WZ_PANEL_DEFAULT_IP);
}

std::optional<std::string> CPanelController::NormaliseIpAddress(std::wstring_view text)
{
    std::string address;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0)
        {
            if (text.empty() || text.front() != L'.') return std::nullopt;
            text.remove_prefix(1);
            address += '.';
        }
        size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && text[digits] >= L'0' && text[digits] <= L'9')
        {
            if (digits == 3) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[digits] - L'0');
            ++digits;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        text.remove_prefix(digits);
        address += std::to_string(value);
    }
    if (!text.empty()) return std::nullopt;
    return address;
}

std::wstring CPanelController::WithLineBreaks(std::wstring text)
{
    if (text.find(L"\r\n") != std::wstring::npos) return text;
    std::wstring result;
    result.reserve(text.size());
    for (wchar_t c : text)
    {
        result += c;
        if (c == L'\r') result += L'\n';
    }
    return result;
}

std::optional<SSettings> CPanelController::TakeFieldValues(const SFieldValues& fields)
{
    std::optional<long long> readTimeout = ParseField(fields.strReadTimeout, EField::ReadTimeout);
    std::optional<long long> connectTimeout = ParseField(fields.strConnectTimeout, EField::ConnectTimeout);
    std::optional<long long> port = ParseField(fields.strPort, EField::Port);
    std::optional<long long> deviceType = ParseField(fields.strDeviceType, EField::DeviceType);
    // The order in which the fields have always been checked; the first bad one is reported.
    const std::pair<EField, bool> checks[] = {
        {EField::ReadTimeout, readTimeout.has_value()},
        {EField::ConnectTimeout, connectTimeout.has_value()},
        {EField::Port, port.has_value()},
        {EField::DeviceType, deviceType.has_value()},
    };
    for (const auto& [field, bValid] : checks)
    {
        if (!bValid)
        {
            RejectField(field);
            return std::nullopt;
        }
    }
    SSettings settings;
    settings.nDeviceType = static_cast<unsigned>(*deviceType);
    settings.nPort = static_cast<unsigned>(*port);
    settings.nConnectTimeoutMs = static_cast<int>(*connectTimeout);
    settings.nReadTimeoutMs = static_cast<int>(*readTimeout);
    return settings;
}

void CPanelController::RejectField(EField field)
{
    m_View.ShowMessage(RuleFor(field).strMessage);
    m_View.FocusField(field);
}

void CPanelController::ReleaseInstrument()
{
    m_Api.DisconnectDevice(m_nHandle);
    m_nHandle = 0;
    m_bContinuousRead = false;
}

void CPanelController::UpdateControls()
{
    bool bHeld = m_nHandle != 0;
    bool bContinuous = bHeld && m_bContinuousRead;
    SControlState state;
    state.bConnectEnabled = !bHeld;
    state.bDisconnectEnabled = bHeld;
    state.bSendEnabled = bHeld;
    state.bReadEnabled = bHeld && !bContinuous;
    state.bReadTimeoutEnabled = bHeld && !bContinuous;
    state.bContinuousEnabled = bHeld;
    state.bContinuousTicked = bContinuous;
    state.bTimerRunning = bContinuous;
    m_Controls = state;
    m_View.ApplyControls(state);
}

} // namespace Panel

#include "panel/PanelController.h"

#include "util/Text.h"

#include <algorithm>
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

std::wstring_view WithoutBlanksAround(std::wstring_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A decimal integer with optional blanks around it and an optional sign; nullopt for anything else,
// also for a number too long to be in any field's range.
std::optional<long long> ParseInteger(std::wstring_view text)
{
    text = WithoutBlanksAround(text);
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

} // namespace

CPanelController::CPanelController(CWzApi& api, CPanelView& view)
    : m_Api(api), m_View(view),
      m_Worker([&view](CCallWorker::FCompletion completion) { view.PostToWindow(std::move(completion)); })
{
}

CPanelController::~CPanelController()
{
    Detach();
    if (m_nHandle != 0 && !m_Worker.Busy()) m_Api.DisconnectDevice(m_nHandle);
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
    if (Held([this, fields] { Connect(fields); })) return;
    std::optional<SSettings> settings =
        TakeFieldValues(fields, {EField::ConnectTimeout, EField::Port, EField::DeviceType});
    if (!settings) return;
    // Only an Ethernet connect uses the address; the library ignores it for the other interfaces.
    std::optional<std::string> address = NormaliseIpAddress(fields.strIpAddress);
    if (!address && fields.nInterface == kInterfaceEthernet)
    {
        m_View.ShowMessage(kIpAddressMessage);
        m_View.FocusField(EField::IpAddress);
        return;
    }
    const uint32_t nHeld = m_nHandle;
    const bool bRefused =
        settings->nDeviceType == kPlatformDeviceType && fields.nInterface == kInterfaceSerial;
    auto refuse = [this]
    {
        m_View.ShowMessage(Texts::kSerialNotSupported);
        m_View.SelectInterface(kInterfaceUsb);
    };
    if (nHeld == 0 && bRefused)
    {
        refuse();
        return;
    }
    const auto nType = static_cast<uint16_t>(settings->nDeviceType);
    const uint16_t nMask = InterfaceMask(fields.nInterface);
    const uint8_t nScan = fields.bScan ? 1 : 0;
    const auto nPort = static_cast<uint16_t>(settings->nPort);
    const auto nTimeout = static_cast<uint32_t>(settings->nConnectTimeoutMs);
    StartCall(true,
              [this, &api = m_Api, nHeld, bRefused, nType, nMask, nScan, nPort, nTimeout,
               strAddress = address.value_or(std::string()), refuse]() -> CCallWorker::FCompletion
              {
                  if (nHeld != 0) api.DisconnectDevice(nHeld);
                  uint32_t nHandle = 0;
                  if (!bRefused)
                      nHandle = api.ConnectDevice(nType, nMask, nScan, nPort, strAddress.c_str(), nTimeout);
                  return [this, nHeld, bRefused, nHandle, refuse]
                  {
                      if (nHeld != 0)
                      {
                          m_nHandle = 0;
                          m_bContinuousRead = false;
                      }
                      if (bRefused)
                      {
                          refuse();
                      }
                      else
                      {
                          m_nHandle = nHandle;
                          m_bShownEndsInCr = false;
                          if (m_nHandle == 0) m_View.ShowMessage(Texts::kConnectionFailed);
                      }
                      UpdateControls();
                  };
              });
}

void CPanelController::Disconnect()
{
    if (Held([this] { Disconnect(); })) return;
    auto finish = [this]
    {
        m_nHandle = 0;
        m_bContinuousRead = false;
        m_bShownEndsInCr = false;
        UpdateControls();
        m_View.SetReadOutput(L"");
        m_View.SetAnswer(L"");
        m_View.ClearCommand();
    };
    const uint32_t nHeld = m_nHandle;
    if (nHeld == 0)
    {
        finish();
        return;
    }
    StartCall(true,
              [&api = m_Api, nHeld, finish]() -> CCallWorker::FCompletion
              {
                  api.DisconnectDevice(nHeld);
                  return finish;
              });
}

void CPanelController::SendCommand(std::wstring_view command)
{
    if (Held([this, text = std::wstring(command)] { SendCommand(text); })) return;
    m_View.SetAnswer(L"");
    // A command that has no Windows-1252 form is not sent in a substitute form: the library gets null.
    std::optional<std::string> bytes = wz::WideToAnsi(command);
    StartCall(
        true,
        [this, &api = m_Api, nHandle = m_nHandle, bytes = std::move(bytes)]() -> CCallWorker::FCompletion
        {
            std::vector<char> answer(kAnswerSize + 1, '\0');
            int32_t result = api.SendCMD(nHandle, bytes ? bytes->c_str() : nullptr, answer.data(),
                                         kAnswerSize, kDefaultCommandTimeout);
            return [this, text = AnswerText(result, answer)]
            {
                m_View.SetAnswer(text);
                UpdateControls();
            };
        });
}

void CPanelController::Read(const SFieldValues& fields)
{
    if (Held([this, fields] { Read(fields); })) return;
    std::optional<SSettings> settings = TakeFieldValues(fields, {EField::ReadTimeout});
    if (!settings) return;
    m_View.SetReadOutput(Texts::kReading);
    StartCall(true,
              [this, &api = m_Api, nHandle = m_nHandle,
               nTimeout = settings->nReadTimeoutMs]() -> CCallWorker::FCompletion
              {
                  std::vector<char> buffer(kReadSize + 1, '\0');
                  int32_t result = api.Read(nHandle, buffer.data(), kReadSize, nTimeout);
                  std::wstring text =
                      result > 0 ? BufferText(buffer, result) : std::wstring(Texts::kReadTimedOut);
                  return [this, bData = result > 0, text = std::move(text)]
                  {
                      m_bShownEndsInCr = false;
                      if (bData) NoteLineBreaks(text);
                      m_View.SetReadOutput(WithLineBreaks(text));
                      UpdateControls();
                  };
              });
}

void CPanelController::SetContinuousRead(bool bOn)
{
    // The box is disabled while a call waits; a poll of the continuous read does not hold it.
    if (!m_bWaiting) m_bContinuousRead = bOn && m_nHandle != 0;
    UpdateControls();
}

void CPanelController::OnTimer()
{
    // A tick while the last poll (or any call) is still out is skipped, so polls never pile up.
    if (!m_bContinuousRead || m_nHandle == 0 || m_Worker.Busy()) return;
    StartCall(false,
              [this, &api = m_Api, nHandle = m_nHandle]() -> CCallWorker::FCompletion
              {
                  std::vector<char> buffer(kReadSize + 1, '\0');
                  int32_t result = api.Read(nHandle, buffer.data(), kReadSize, kPollTimeout);
                  if (result <= 0) return [] {};
                  return [this, text = BufferText(buffer, result)]
                  {
                      std::wstring shown = ContinuedText(text);
                      if (!shown.empty()) m_View.AppendReadOutput(shown);
                  };
              });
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
    // The read time-out is checked only while it can be edited: a bad value left in it when it was
    // disabled would otherwise keep the window from closing by OK.
    if (m_Controls.bReadTimeoutEnabled)
        return TakeFieldValues(
                   fields, {EField::ReadTimeout, EField::ConnectTimeout, EField::Port, EField::DeviceType})
            .has_value();
    return TakeFieldValues(fields, {EField::ConnectTimeout, EField::Port, EField::DeviceType}).has_value();
}

void CPanelController::Close()
{
    m_bContinuousRead = false;
    if (m_Worker.Busy())
        Detach();
    else if (m_nHandle != 0)
        ReleaseInstrument();
    UpdateControls();
}

void CPanelController::Detach()
{
    m_Worker.Abandon();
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
    // Blanks around the address are taken away, as the number fields take them.
    text = WithoutBlanksAround(text);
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

std::optional<SSettings> CPanelController::TakeFieldValues(const SFieldValues& fields,
                                                           std::initializer_list<EField> used)
{
    auto uses = [&](EField field) { return std::find(used.begin(), used.end(), field) != used.end(); };
    SSettings settings;
    // The order in which the fields have always been checked; the first bad one is reported.
    const std::pair<EField, const std::wstring*> checks[] = {
        {EField::ReadTimeout, &fields.strReadTimeout},
        {EField::ConnectTimeout, &fields.strConnectTimeout},
        {EField::Port, &fields.strPort},
        {EField::DeviceType, &fields.strDeviceType},
    };
    for (const auto& [field, pText] : checks)
    {
        if (!uses(field)) continue;
        std::optional<long long> value = ParseField(*pText, field);
        if (!value)
        {
            RejectField(field);
            return std::nullopt;
        }
        switch (field)
        {
        case EField::ReadTimeout:
            settings.nReadTimeoutMs = static_cast<int>(*value);
            break;
        case EField::ConnectTimeout:
            settings.nConnectTimeoutMs = static_cast<int>(*value);
            break;
        case EField::Port:
            settings.nPort = static_cast<unsigned>(*value);
            break;
        case EField::DeviceType:
            settings.nDeviceType = static_cast<unsigned>(*value);
            break;
        case EField::IpAddress:
            break;
        }
    }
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

bool CPanelController::StartCall(bool bWaits, CCallWorker::FCall call)
{
    bool bStarted = m_Worker.Start(
        [this, bWaits, call = std::move(call)]() -> CCallWorker::FCompletion
        {
            CCallWorker::FCompletion completion = call();
            return [this, bWaits, completion = std::move(completion)]
            {
                m_bWaiting = false;
                // Before the outcome: a message box it shows is not to sit under the wait cursor.
                if (bWaits) m_View.SetBusy(false);
                completion();
                if (m_AfterPoll)
                {
                    std::function<void()> action = std::move(m_AfterPoll);
                    m_AfterPoll = nullptr;
                    action();
                }
            };
        });
    if (!bStarted) return false;
    m_bWaiting = bWaits;
    if (bWaits)
    {
        // Greyed controls alone do not say that anything is happening, and Clear output can take away
        // "Reading...": every call that waits shows the wait cursor until its outcome is shown.
        m_View.SetBusy(true);
        UpdateControls();
    }
    return true;
}

bool CPanelController::Held(std::function<void()> action)
{
    if (!m_Worker.Busy()) return false;
    // Behind a poll the controls looked ready, and were: the action runs once the poll's chunk is shown,
    // a few milliseconds later, against the state it was given in (a poll changes nothing it reads).
    // Behind a call that waits, whose controls are disabled, it is refused.
    if (!m_bWaiting && !m_AfterPoll) m_AfterPoll = std::move(action);
    return true;
}

std::wstring CPanelController::ContinuedText(std::wstring text)
{
    // The pane has already broken the line at that carriage return, whether the rule gave it a line
    // feed of its own or the chunk held a pair and kept it lone: the line feed is its pair's second half.
    if (m_bShownEndsInCr && !text.empty() && text.front() == L'\n') text.erase(0, 1);
    NoteLineBreaks(text);
    return WithLineBreaks(std::move(text));
}

void CPanelController::NoteLineBreaks(const std::wstring& text)
{
    m_bShownEndsInCr = !text.empty() && text.back() == L'\r';
}

void CPanelController::UpdateControls()
{
    bool bHeld = m_nHandle != 0;
    bool bContinuous = bHeld && m_bContinuousRead;
    // While a call waits, nothing that calls the library can be used; what it did is shown once it ends.
    bool bFree = !m_bWaiting;
    SControlState state;
    state.bConnectEnabled = !bHeld && bFree;
    state.bDisconnectEnabled = bHeld && bFree;
    state.bSendEnabled = bHeld && bFree;
    state.bReadEnabled = bHeld && !bContinuous && bFree;
    state.bReadTimeoutEnabled = bHeld && !bContinuous && bFree;
    state.bContinuousEnabled = bHeld && bFree;
    state.bContinuousTicked = bContinuous;
    state.bTimerRunning = bContinuous;
    m_Controls = state;
    m_View.ApplyControls(state);
}

} // namespace Panel

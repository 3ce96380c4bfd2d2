#include "device/commands/OwedParts.h"

#include "util/ForkChild.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace Device
{
namespace
{

constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';

// What engines that went left owed, by port name. Every port a process opened stays here, with nothing
// owed once its parts have come; the names are few (the ports and addresses the program used).
struct SKept
{
    std::mutex lock;
    std::map<std::wstring, COwedParts> ports;
};

SKept& Kept()
{
    static SKept* kept = new SKept(); // never destroyed: the library's stop may still close engines
    return *kept;
}

} // namespace

COwedParts COwedParts::UnknownPast()
{
    COwedParts parts;
    SPart part;
    part.eKind = EKind::Unknown;
    part.bSure = false;
    parts.m_Parts.push_back(part);
    return parts;
}

bool COwedParts::DoubtsKnownPart() const
{
    return std::any_of(m_Parts.begin(), m_Parts.end(),
                       [](const SPart& p) { return !p.bSure && p.eKind != EKind::Unknown; });
}

const COwedParts::SPart* COwedParts::Unchecked() const
{
    for (const SPart& part : m_Parts)
        if (!part.bSure && part.eKind != EKind::Unknown && !part.bChecked) return &part;
    return nullptr;
}

void COwedParts::MarkHeadChecked()
{
    if (!m_Parts.empty() && !m_Parts.front().bSure) m_Parts.front().bChecked = true;
}

void COwedParts::UncheckDoubtedReplies()
{
    for (SPart& part : m_Parts)
        if (!part.bSure && part.eKind == EKind::ReplyByte) part.bChecked = false;
}

void COwedParts::Owe(EKind kind, bool crlf, uint64_t nowMs)
{
    if (HasSure()) m_Parts.back().bSure = false;
    SPart part;
    part.eKind = kind;
    part.bCrLf = crlf;
    part.nSinceMs = nowMs;
    m_Parts.push_back(part);
    size_t doubted = static_cast<size_t>(
        std::count_if(m_Parts.begin(), m_Parts.end(), [](const SPart& p) { return !p.bSure; }));
    for (; doubted > kMaxDoubted && !m_Parts.empty() && !m_Parts.front().bSure; --doubted)
        m_Parts.pop_front();
}

void COwedParts::DoubtUnknown(uint64_t nowMs)
{
    Owe(EKind::Unknown, false, nowMs);
    m_Parts.back().bSure = false;
}

void COwedParts::PaySure()
{
    if (HasSure()) m_Parts.pop_back();
}

void COwedParts::GiveUpSure(bool checked)
{
    if (!HasSure()) return;
    SPart& part = m_Parts.back();
    part.bSure = false;
    part.bChecked = checked;
    // What had come of it is behind: a byte that comes now is told afresh, not taken as its next.
    part.bBegun = false;
    part.bCrSeen = false;
    // The instrument sent nothing for a whole wait: what an unknown past or a raw exchange had on its
    // way would have shown by now as well.
    m_Parts.erase(std::remove_if(m_Parts.begin(), m_Parts.end(),
                                 [](const SPart& p) { return p.eKind == EKind::Unknown && !p.bBegun; }),
                  m_Parts.end());
}

void COwedParts::ForgetKeptBefore(uint64_t sinceMs)
{
    m_Parts.erase(std::remove_if(m_Parts.begin(), m_Parts.end(),
                                 [sinceMs](const SPart& p)
                                 { return p.bKept && !p.bBegun && p.nSinceMs < sinceMs; }),
                  m_Parts.end());
}

void COwedParts::RestartStalledHead()
{
    if (!HasDoubted() || !m_Parts.front().bBegun) return;
    SPart& head = m_Parts.front();
    head.bBegun = false;
    head.bCrSeen = false;
    head.bChecked = true;
    if (head.eKind == EKind::Unknown) m_Parts.pop_front();
}

void COwedParts::DropDoubted()
{
    while (!m_Parts.empty() && !m_Parts.front().bSure)
        m_Parts.pop_front();
}

void COwedParts::Clear()
{
    m_Parts.clear();
    m_bLfMayFollow = false;
}

void COwedParts::PopHead()
{
    m_Parts.pop_front();
}

bool COwedParts::TakesAsLf(uint8_t byte)
{
    if (!m_bLfMayFollow) return false;
    m_bLfMayFollow = false;
    return byte == kLf;
}

bool COwedParts::Take(uint8_t byte)
{
    if (TakesAsLf(byte)) return true;
    if (m_Parts.empty()) return false;
    SPart& head = m_Parts.front();
    head.bBegun = true;
    switch (head.eKind)
    {
    case EKind::ReplyByte:
        PopHead();
        break;
    case EKind::Line:
        if (byte == kLf || (!head.bCrLf && byte == kCr))
            PopHead();
        else
            head.bCrSeen = byte == kCr;
        break;
    case EKind::Unknown:
        if (byte == kCr) m_bLfMayFollow = true;
        if (byte == kCr || byte == kLf) PopHead();
        break;
    }
    return true;
}

bool COwedParts::EndLineAtCr()
{
    if (m_Parts.empty() || m_Parts.front().eKind != EKind::Line || !m_Parts.front().bCrSeen) return false;
    PopHead();
    m_bLfMayFollow = true;
    return true;
}

void COwedParts::KeepWithPort(const std::wstring& port, const COwedParts& parts)
{
    COwedParts kept = parts;
    for (SPart& part : kept.m_Parts)
    {
        // What had begun to come when the port closed is not continued after it opens again.
        part.bSure = false;
        part.bKept = true;
        part.bBegun = false;
        part.bCrSeen = false;
    }
    kept.m_Parts.erase(std::remove_if(kept.m_Parts.begin(), kept.m_Parts.end(),
                                      [](const SPart& p) { return p.eKind == EKind::Unknown; }),
                       kept.m_Parts.end());
    kept.m_bLfMayFollow = false;
    SKept& all = Kept();
    std::lock_guard lock(all.lock);
    all.ports[port] = std::move(kept);
}

COwedParts COwedParts::RecallForPort(const std::wstring& port)
{
    SKept& all = Kept();
    std::lock_guard lock(all.lock);
    auto it = all.ports.find(port);
    if (it == all.ports.end()) return UnknownPast();
    COwedParts parts = std::move(it->second);
    it->second = COwedParts();
    return parts;
}

void COwedParts::LockForFork()
{
    Kept().lock.lock();
}

void COwedParts::UnlockAfterFork()
{
    Kept().lock.unlock();
}

void COwedParts::ForgetInForkedChild()
{
    // The parent's ports are not the child's: a port it opens has an unknown past there.
    SKept& all = Kept();
    wz::RenewInForkedChild(all.lock);
    all.ports.clear();
}

} // namespace Device

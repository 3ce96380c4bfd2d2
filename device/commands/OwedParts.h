// What an instrument may still send of exchanges that ended early, in the order it sends it.
//
// The text dialect gives the count: the instrument answers in order, one reply byte for each 0x10 and
// one line for each command line, and sends nothing between its reply byte and the host's command. So
// the engine can know at each moment which parts are still to come. A part is owed for sure until its
// last byte has come; one the instrument stayed quiet about for a whole wait is given up on and only
// doubted from then: it may never come (a dropped command, an instrument that restarted) or come later
// than any wait so far. The bytes that come pay the oldest part first.
//
// What is owed on a port when its engine goes (a connect's search moves on, a disconnect, the stop) is
// kept with the port's name for the next engine on it in this process, as doubted parts. A port whose
// past is not known here (the first open in this process: another program may have left an answer on
// its way) starts with one doubted line of unknown end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace Device
{

class COwedParts
{
public:
    enum class EKind : uint8_t
    {
        ReplyByte, // the byte that acknowledges a 0x10
        Line, // an answer line, ended by LF in CR LF mode (a CR whose LF does not come ends it too), else CR
        Unknown // bytes of unknown form from an unknown past or a raw exchange: taken to end at CR or LF
    };
    struct SPart
    {
        EKind eKind = EKind::Line;
        bool bCrLf = false;
        // Owed for sure; otherwise given up on and only doubted.
        bool bSure = true;
        // Some of its bytes have come.
        bool bBegun = false;
        // Its last byte so far was a CR (a CR LF line).
        bool bCrSeen = false;
        // A byte after a reply byte was waited for once while it was doubted.
        bool bChecked = false;
        // Left by an engine that went: the instrument may have restarted since.
        bool bKept = false;
        // When the part was asked for: the 0x10 or the command went out.
        uint64_t nSinceMs = 0;
    };
    // Doubted parts beyond this many are forgotten, the oldest first.
    static constexpr size_t kMaxDoubted = 4;

    // A port whose past is not known: one doubted line of unknown end, asked for long ago.
    static COwedParts UnknownPast();

    bool IsEmpty() const { return m_Parts.empty() && !m_bLfMayFollow; }
    bool HasSure() const { return !m_Parts.empty() && m_Parts.back().bSure; }
    bool HasDoubted() const { return !m_Parts.empty() && !m_Parts.front().bSure; }
    // The part owed for sure (HasSure() only): there is at most one, the newest.
    const SPart& Sure() const { return m_Parts.back(); }
    // The oldest part (not IsEmpty()).
    const SPart& Head() const { return m_Parts.front(); }
    // The oldest part has begun to come and is not complete.
    bool HeadInProgress() const { return !m_Parts.empty() && m_Parts.front().bBegun; }
    // A doubted part of known form (a reply byte or a line) is among the parts.
    bool DoubtsKnownPart() const;
    // The oldest part is doubted and of unknown form.
    bool HeadIsUnknown() const { return HasDoubted() && m_Parts.front().eKind == EKind::Unknown; }
    // The oldest doubted part of known form that still calls for a wait for a byte that follows a reply
    // byte; null when there is none.
    const SPart* Unchecked() const;
    // The oldest part, doubted, calls for no such wait any more.
    void MarkHeadChecked();
    // A late reply byte has just shown that the instrument is still working through its announcements:
    // every doubted reply byte calls for the wait again.
    void UncheckDoubtedReplies();

    // A part is asked for now: 0x10 or a command line went out.
    void Owe(EKind kind, bool crlf, uint64_t nowMs);
    // A raw exchange begins: what it may leave on its way has no form the engine knows.
    void DoubtUnknown(uint64_t nowMs);
    // Bytes of the part owed for sure have come outside Take (the exchange reads its line itself).
    void MarkSureBegun()
    {
        if (HasSure()) m_Parts.back().bBegun = true;
    }
    // The part owed for sure came whole outside Take (the exchange read it itself).
    void PaySure();
    // The instrument stayed quiet for a whole wait: the part owed for sure is only doubted from now (checked:
    // it needs no wait for a byte that follows it any more), and bytes of unknown form not begun are not
    // expected any more.
    void GiveUpSure(bool checked);
    // Kept parts asked for before sinceMs are forgotten: had the instrument been no slower than the wait
    // of the exchange that asks, they would have come.
    void ForgetKeptBefore(uint64_t sinceMs);
    // The oldest part, doubted, began to come and then nothing came for a whole wait: its rest was lost
    // or trickles with longer gaps than any exchange waits for. What came of it is behind, and a byte that
    // comes now is told afresh (it calls for no wait after a reply byte any more).
    void RestartStalledHead();
    // Doubted parts are no more: the instrument has answered past them.
    void DropDoubted();
    // Nothing more comes (the line broke, the connection is new).
    void Clear();

    // A byte came: it pays the oldest part. False when nothing was owed for it.
    bool Take(uint8_t byte);
    // The stream had nothing more while the oldest part is a line whose last byte was a CR: that CR
    // ended it (an instrument in CR LF mode whose LF does not come); a LF that still comes is dropped.
    bool EndLineAtCr();
    // The next byte is dropped when it is a LF (the end of a line taken as ended at its CR).
    void LfMayFollow() { m_bLfMayFollow = true; }
    // The next byte is such a LF; it is taken.
    bool TakesAsLf(uint8_t byte);

    // Keeps what is owed with the port, as doubted parts, for the next engine on it.
    static void KeepWithPort(const std::wstring& port, const COwedParts& parts);
    // What was kept with the port (and forgets it there); UnknownPast() for a port not kept.
    static COwedParts RecallForPort(const std::wstring& port);
    // Fork handlers: the lock is held across fork(); the child forgets every port (they are its parent's).
    static void LockForFork();
    static void UnlockAfterFork();
    static void ForgetInForkedChild();

private:
    void PopHead();

    std::deque<SPart> m_Parts;
    bool m_bLfMayFollow = false;
};

} // namespace Device

// The update job against a simulated instrument of the binary dialect: run directly on the test's
// thread, and posted to the device thread through the update entry point.
#include "device/jobs/DeviceHold.h"
#include "device/jobs/DeviceThread.h"
#include "device/texts/StringTable.h"
#include "device/update/UpdateErrors.h"
#include "tests/device/UpdateOnSimulator.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/PackageBuilder.h"
#include "util/Clock.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace
{

using namespace Device;
using wztest::CMemoryStream;
using wztest::CPackageBuilder;
using wztest::SPackageEntry;

// Byte i is i*31 + seed + i/253 cut to 8 bits, so with seed 1 the block starts 1, 32, 63. The
// i/253 term makes byte i+256 differ from byte i.
std::vector<uint8_t> Firmware(size_t size, uint8_t seed)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 31 + seed + i / 253);
    return data;
}

// Copies the bytes one for one, so they compare with the strings in the simulator's programmed
// list.
std::string AsString(const std::vector<uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

// Gives the text the recorder logs for a status, for example "status " plus the table text plus "
// [2/3]".
std::wstring Status(unsigned id, const std::wstring& suffix = L"")
{
    return L"status " + GetString(id) + suffix;
}

// Adds a package builder, each block's firmware and one recorder to the simulator fixture, whose
// device, stream and simulator state the tests check.
class UpdateJob : public wztest::UpdateOnSimulator
{
protected:
    // The package names the simulator's own signature, so the job's device check passes unless a
    // test changes it.
    UpdateJob() { m_Builder.TargetSignature(Signature()); }

    // A package of blocks of the given sizes, one content entry per block.
    void AddBlocks(std::initializer_list<size_t> sizes)
    {
        for (size_t size : sizes)
        {
            // The index is the number of blocks so far, which makes it both this block's place in
            // the package and its entry's first block. The seeds come out as 1, 41, 81 and 121 for
            // the first four blocks.
            const auto index = static_cast<uint16_t>(m_Firmware.size());
            m_Firmware.push_back(Firmware(size, static_cast<uint8_t>(index * 40 + 1)));
            m_Builder.AddPlainBlock(m_Firmware.back(), 0x0C, 0x4C);
            SPackageEntry entry;
            entry.nFirstBlock = index;
            m_Builder.AddEntry(entry);
        }
    }

    // Each call builds a new package stream. release() hands the raw stream to the job, which
    // disposes of it, as the test without a receiver shows when the pointer comes back null.
    SJobEntry Job(int kind = jkUpdate)
    {
        SJobEntry job;
        job.nKind = kind;
        job.pCallback = &m_Receiver;
        job.pDevice = &m_Device;
        job.pPackageStream = m_Builder.BuildStream().release();
        return job;
    }

    // Clearing the written bytes first means a test sees only what this run sent. Whatever the
    // outcome, one run gives exactly one finish report and leaves no receiver or package stream
    // attached.
    void Run(SJobEntry job)
    {
        m_Stream.ClearWritten();
        RunUpdateJob(job);
        EXPECT_EQ(m_Receiver.finishedCount, 1);
        // The job leaves nothing of its own attached to the device.
        EXPECT_EQ(m_Device.Callback(), nullptr);
        EXPECT_EQ(m_Device.PackageStream(), nullptr);
    }

    // Joins the firmware of the given block indices in order: the value Sim().programmed should
    // hold.
    std::vector<std::string> Sent(std::initializer_list<size_t> blocks) const
    {
        std::vector<std::string> out;
        for (size_t i : blocks)
            out.push_back(AsString(m_Firmware[i]));
        return out;
    }

    CPackageBuilder m_Builder;
    std::vector<std::vector<uint8_t>> m_Firmware;
    wztest::CUpdateRecorder m_Receiver;
};

TEST_F(UpdateJob, FourBlocksGoInOrderWithSuffixesAndJobProgress)
{
    AddBlocks({3000, 100, 5000, 1});
    Run(Job());
    EXPECT_EQ(m_Receiver.lastCode, 0);
    EXPECT_EQ(m_Receiver.events.back(), L"finished 0 ");
    EXPECT_EQ(Sim().programmed, Sent({0, 1, 2, 3}));
    // The recorder's operation-progress flag stays off when the job reports progress per block.
    EXPECT_FALSE(m_Receiver.m_bOperationProgress);
    EXPECT_EQ(m_Device.restoreCalls, 0);

    // Only status events and job progress events ending in " 1 0" are compared, so the other
    // events in between are filtered out.
    std::vector<std::wstring> expected = {Status(idsDeviceChecks), Status(idsDeviceInit)};
    for (int i = 1; i <= 4; ++i)
    {
        // Before block i the job reports i*25 percent: block 1 gives "progress 25 1 0" and block 4
        // gives "progress 100 1 0". The four step statuses follow, each with " [i/4]".
        const std::wstring suffix = wz::Format(L" [%d/%d]", i, 4);
        expected.push_back(wz::Format(L"progress %d 1 0", i * 25));
        for (unsigned id : {idsEnterMode, idsTransferDatablock, idsWriteDatablock, idsLeaveMode})
            expected.push_back(Status(id, suffix));
    }
    expected.push_back(Status(idsUpdateFinished));
    std::vector<std::wstring> seen;
    for (const std::wstring& e : m_Receiver.events)
        if (e.starts_with(L"status") || e.ends_with(L" 1 0")) seen.push_back(e);
    // A second 100 after the finished status closes the list.
    expected.push_back(L"progress 100 1 0");
    EXPECT_EQ(seen, expected);
}

TEST_F(UpdateJob, OneBlockHasNoSuffixAndLeavesProgressToTheSteps)
{
    AddBlocks({700});
    // The suffix left on the device is not used: the one block's statuses carry no suffix at all.
    m_Device.SetProgressSuffix(L"left over");
    // This kind of job switches on the device's update option, as the next lines check.
    Run(Job(jkUpdateWithOption));
    EXPECT_EQ(m_Receiver.lastCode, 0);
    EXPECT_TRUE(m_Device.GetUpdateOption());
    EXPECT_TRUE(m_Receiver.m_bOperationProgress);
    EXPECT_EQ(Sim().programmed, Sent({0}));
    // No job progress in front of the block: the steps report their own.
    const auto& e = m_Receiver.events;
    // The enter-mode status comes straight after device init and is followed by a full progress
    // event.
    const auto enter = std::find(e.begin(), e.end(), Status(idsEnterMode));
    ASSERT_NE(enter, e.end());
    EXPECT_EQ(*(enter - 1), Status(idsDeviceInit));
    EXPECT_EQ(*(enter + 1), L"progress 100 1 0");
}

TEST_F(UpdateJob, ASelectionLeavesItsMarkedBlocksOutAndTheNextBlockIsRight)
{
    AddBlocks({300, 400, 500, 600});
    // Entries choose their blocks through nFirstBlock and nBlockCount; entry 0 keeps the default
    // first block, 0.
    CContents selection;
    selection.m_Entries.resize(3);
    selection.m_Entries[0].nBlockCount = 1;                                        // block 0
    selection.m_Entries[1] = {SContentEntry::kLeaveOut, 0, 1, {}, L"", 1, 2, L""}; // blocks 1 and 2
    selection.m_Entries[2].nFirstBlock = 3;                                        // block 3
    selection.m_Entries[2].nBlockCount = 1;
    SJobEntry job = Job();
    job.pSelection = &selection;
    Run(std::move(job));
    EXPECT_EQ(m_Receiver.lastCode, 0);
    EXPECT_EQ(Sim().programmed, Sent({0, 3}));
    // Skipped blocks have no suffix and no job progress.
    EXPECT_EQ(m_Receiver.Only(L"progress 50 1"), std::vector<std::wstring>{});
    EXPECT_EQ(m_Receiver.Only(L"status " + GetString(idsTransferDatablock)),
              (std::vector<std::wstring>{Status(idsTransferDatablock, L" [1/4]"),
                                         Status(idsTransferDatablock, L" [4/4]")}));
}

TEST_F(UpdateJob, ASelectionEntryClaimingMoreBlocksThanThePackageStopsAtItsEnd)
{
    AddBlocks({300, 400});
    CContents selection;
    selection.m_Entries.resize(1);
    // A left-out entry whose count of 60000 runs past the two blocks leaves both out, and the job
    // still ends with 0.
    selection.m_Entries[0].nFlags = SContentEntry::kLeaveOut;
    selection.m_Entries[0].nBlockCount = 60000;
    SJobEntry job = Job();
    job.pSelection = &selection;
    Run(std::move(job));
    EXPECT_EQ(m_Receiver.lastCode, 0);
    EXPECT_TRUE(Sim().programmed.empty());
}

TEST_F(UpdateJob, AWrongSignatureEndsBeforeAnyBlock)
{
    AddBlocks({300});
    // With a signature that does not match, the job ends with code 8 before any transfer and
    // restores the device mode once.
    m_Builder.TargetSignature(Signature() + 1);
    Run(Job());
    EXPECT_EQ(m_Receiver.lastCode, ecWrongDevice);
    EXPECT_EQ(m_Receiver.events.back(), L"finished 8 " + GetString(idsWrongDevice));
    EXPECT_EQ(Sim().nTransfers, 0u);
    EXPECT_EQ(m_Device.restoreCalls, 1);
}

TEST_F(UpdateJob, APackageThatFailsValidationSendsNothing)
{
    AddBlocks({300, 300});
    std::vector<uint8_t> bytes = m_Builder.Build();
    struct SCase
    {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> hugeCount = bytes;
    // PatchLe32 writes a 32-bit little-endian value: here a huge block count in the trailer, and
    // next a length of 0x80000000 in the second block record.
    wztest::PatchLe32(hugeCount, m_Builder.TrailerOffset(), 0x7FFFFFFF);
    std::vector<uint8_t> longBlock = bytes;
    wztest::PatchLe32(longBlock, m_Builder.BlockRecordOffset(1) + 4, 0x80000000);
    const SCase cases[] = {
        {"block count of 2^31 - 1", hugeCount},
        {"a block beyond the end", longBlock},
        {"cut inside the table", wztest::Truncated(bytes, m_Builder.BlockRecordOffset(1) + 3)},
        {"cut inside the data", wztest::Truncated(bytes, bytes.size() - 1)},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh recorder for each case keeps lastCode and the events to that case alone.
        m_Receiver = wztest::CUpdateRecorder();
        SJobEntry job = Job();
        // The built stream is deleted before it is replaced, because the job takes over whatever
        // stream it is given.
        delete job.pPackageStream;
        job.pPackageStream = new CMemoryStream(c.bytes);
        Run(std::move(job));
        EXPECT_EQ(m_Receiver.lastCode, ecFileRead);
        EXPECT_EQ(m_Receiver.events.back(), L"finished 7 " + GetString(idsFileReadError));
        // Nothing but the mode restore reached the instrument.
        EXPECT_EQ(Sim().nTransfers, 0u);
        // Validation fails before the first status, so no status event appears.
        EXPECT_EQ(m_Receiver.Only(L"status"), std::vector<std::wstring>{});
    }
}

TEST_F(UpdateJob, AStepRefusedMidWayEndsWithItsCodeAfterRestoringNormalMode)
{
    AddBlocks({300, 300, 300});
    // The instrument refuses to program the second block.
    m_Receiver.onEvent = [&](const std::wstring& event)
    {
        // The fault is set when the second block's write status is reported, so block 0 is
        // programmed and the second write is refused.
        if (event == Status(idsWriteDatablock, L" [2/3]")) Sim().faults.nWrongStatus = 1;
    };
    Run(Job());
    // The job ends with code 4 after one restore; the mode the simulator holds and the resync
    // count show what the restore did.
    EXPECT_EQ(m_Receiver.lastCode, ecProgram);
    EXPECT_EQ(m_Receiver.events.back(), L"finished 4 " + m_Device.GetErrorText(ecProgram));
    EXPECT_EQ(Sim().programmed, Sent({0}));
    EXPECT_EQ(m_Device.restoreCalls, 1);
    EXPECT_EQ(Sim().nMode, 12);
    EXPECT_GE(Sim().nResyncs, 1u);
}

TEST_F(UpdateJob, AStreamExceptionEndsWithCode6AndNoRestore)
{
    AddBlocks({300, 300});
    // A write that throws ends the job with code 6 and, unlike a refused step, skips the restore.
    m_Device.throwInWrite = true;
    Run(Job());
    EXPECT_EQ(m_Receiver.lastCode, ecCommunication);
    EXPECT_EQ(m_Receiver.events.back(), L"finished 6 " + GetString(idsCommunicationError));
    EXPECT_EQ(m_Device.restoreCalls, 0);
}

TEST_F(UpdateJob, AnAbortEndsWithCode9)
{
    AddBlocks({300, 300});
    // With 100-byte chunks each 300-byte block goes out in three pieces. The abort is raised at
    // the second block's transfer status, and only block 0 ends up programmed.
    m_Device.chunkSize = 100;
    m_Receiver.onEvent = [&](const std::wstring& event)
    {
        if (event == Status(idsTransferDatablock, L" [2/2]")) SetAbortRequested(true);
    };
    Run(Job());
    // The abort flag is cleared right after the run, so the assertions and the later tests run
    // without it.
    SetAbortRequested(false);
    EXPECT_EQ(m_Receiver.lastCode, ecAborted);
    EXPECT_EQ(m_Receiver.events.back(), L"finished 9 " + GetString(idsAborted));
    EXPECT_EQ(Sim().programmed, Sent({0}));
}

TEST_F(UpdateJob, ARefusedReceiverOrPackageSlotIsLeftToItsOwner)
{
    AddBlocks({300});
    wztest::CUpdateRecorder other;
    ASSERT_TRUE(m_Device.SetCallback(&other));
    // The job finds another receiver attached; it reports ecNotReady to its own receiver only and
    // leaves the other one in place.
    RunUpdateJob(*std::make_unique<SJobEntry>(Job()));
    EXPECT_EQ(m_Receiver.lastCode, ecNotReady);
    EXPECT_EQ(m_Receiver.finishedCount, 1);
    EXPECT_EQ(other.finishedCount, 0);
    // The other receiver is still attached; the job's package stream is freed (the sanitizer run checks).
    EXPECT_EQ(m_Device.DetachCallback(), &other);

    m_Receiver = wztest::CUpdateRecorder();
    CMemoryStream foreign(Firmware(10, 0));
    // A package stream attached by someone else gets the same refusal. The job leaves that stream
    // attached and open, and attaches no receiver.
    ASSERT_TRUE(m_Device.AttachPackageStream(&foreign));
    RunUpdateJob(*std::make_unique<SJobEntry>(Job()));
    EXPECT_EQ(m_Receiver.lastCode, ecNotReady);
    EXPECT_EQ(m_Device.Callback(), nullptr);
    EXPECT_EQ(m_Device.DetachPackageStream(), &foreign);
    EXPECT_TRUE(foreign.IsOpen());
    EXPECT_EQ(Sim().nTransfers, 0u);
}

TEST_F(UpdateJob, WithoutAReceiverNothingIsReportedAndThePackageIsFreed)
{
    AddBlocks({300});
    SJobEntry job = Job();
    // Without a receiver nothing is reported and nothing is written to the instrument, yet the job
    // still frees its package and nulls the pointer.
    job.pCallback = nullptr;
    m_Stream.ClearWritten();
    RunUpdateJob(job);
    EXPECT_EQ(job.pPackageStream, nullptr);
    EXPECT_EQ(m_Receiver.finishedCount, 0);
    EXPECT_EQ(m_Stream.Written(), "");
}

// Waits for the end of a job posted to the device thread.
class CFinishWaiter : public wztest::CUpdateRecorder
{
public:
    // The finish is recorded first and then signalled under the lock, so a woken Wait sees the
    // recorded code.
    void OnUpdateFinished(std::wstring& message, int code) override
    {
        CUpdateRecorder::OnUpdateFinished(message, code);
        std::lock_guard guard(m_Lock);
        m_bDone = true;
        m_Done.notify_all();
    }
    // Returns false if no finish arrives within 20 seconds.
    bool Wait()
    {
        std::unique_lock lock(m_Lock);
        return m_Done.wait_for(lock, std::chrono::seconds(20), [this] { return m_bDone; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Done;
    bool m_bDone = false;
};

TEST_F(UpdateJob, PostedJobsHoldTheDeviceUntilTheyEnd)
{
    AddBlocks({300, 200});
    ASSERT_TRUE(StartDeviceThread());
    CFinishWaiter waiter;
    bool heldWhileRunning = false;
    // The job waits at its first status until the second post has been tried, so that post meets it
    // queued or running however the two threads are scheduled.
    std::promise<void> secondTried;
    const std::shared_future<void> tried = secondTried.get_future().share();
    // At each status the hook tries to hold the device; a null result means the running job holds
    // it. Only the first status blocks, because once the promise is set the future stays ready.
    waiter.onEvent = [&](const std::wstring& event)
    {
        if (!event.starts_with(L"status")) return;
        heldWhileRunning = HoldDevice(&m_Device) == nullptr;
        tried.wait_for(std::chrono::seconds(20));
    };
    std::unique_ptr<CMemoryStream> package = m_Builder.BuildStream();
    ASSERT_TRUE(PostUpdateJob(&waiter, &m_Device, package.get(), nullptr, false));
    // After a successful post the job owns the package, so the unique_ptr lets go of it.
    CMemoryStream* posted = package.release(); // the job's now
    (void)posted;
    // A second update of the same instrument is refused while the first is queued or runs; its stream
    // stays the caller's.
    std::unique_ptr<CMemoryStream> second = m_Builder.BuildStream();
    // This post is refused whether the first job is still queued or already running, since the
    // first status waits for it.
    EXPECT_FALSE(PostUpdateJob(&waiter, &m_Device, second.get(), nullptr, false));
    secondTried.set_value();
    ASSERT_TRUE(waiter.Wait());
    EXPECT_TRUE(heldWhileRunning);
    EXPECT_EQ(waiter.lastCode, 0);
    EXPECT_EQ(Sim().programmed, Sent({0, 1}));
    // The hold ends with the job. After that, a null receiver, a null device or a null stream are
    // each refused.
    EXPECT_FALSE(IsDeviceHeld(&m_Device));
    EXPECT_FALSE(PostUpdateJob(nullptr, &m_Device, second.get(), nullptr, false));
    EXPECT_FALSE(PostUpdateJob(&waiter, nullptr, second.get(), nullptr, false));
    EXPECT_FALSE(PostUpdateJob(&waiter, &m_Device, nullptr, nullptr, false));
    StopDeviceThread();
    // The stop raised both for every wait of the process; later tests start from a clean state.
    wz::ClearCancel();
    SetAbortRequested(false);
}

} // namespace

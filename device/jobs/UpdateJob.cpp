// The update job: installs the blocks of an update package into a connected instrument through the
// update steps of its driver, and reports the end once.
#include "device/WzDevice.h"
#include "device/common/Callback.h"
#include "device/jobs/DeviceThread.h"
#include "device/texts/StringTable.h"
#include "device/update/UpdateErrors.h"
#include "device/update/UpdatePackage.h"
#include "streamio/IoStream.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace Device
{
namespace
{

using StreamIO::CIoStream;
using StreamIO::CStreamException;

// A package of at most this many blocks leaves the progress to the steps.
constexpr uint32_t kStepProgressBlocks = 3;

// A failed step's code, carried out of the block loop.
struct SStepFailure
{
    int nCode;
};

void Check(int code)
{
    if (code != ecOk) throw SStepFailure{code};
}

// Which blocks to send: 1 send, 0 leave out. Each selection entry writes at least one flag at the
// current position, then goes on up to its own last block; the position never passes the block count
// and blocks no entry reaches stay selected.
std::vector<uint8_t> SelectBlocks(const CPackageHeader& header, const CContents* selection, uint32_t count)
{
    std::vector<uint8_t> flags(count, 1);
    if (selection == nullptr) return flags;
    const size_t entries = std::min(selection->m_Entries.size(), header.m_Contents.m_Entries.size());
    uint64_t position = 0;
    for (size_t i = 0; i < entries && position < count; ++i)
    {
        const SContentEntry& entry = selection->m_Entries[i];
        const uint8_t value = (entry.nFlags & SContentEntry::kLeaveOut) ? 0 : 1;
        const uint64_t end = uint64_t(entry.nFirstBlock) + entry.nBlockCount;
        do
            flags[position++] = value;
        while (position < end && position < count);
    }
    return flags;
}

// One update job. The package stream is the job's from the start; what the job attached to the device
// it detaches again on every way out, and nothing else.
class CUpdateRun
{
public:
    explicit CUpdateRun(SJobEntry& job) : m_Job(job), m_pDevice(job.pDevice), m_pReceiver(job.pCallback)
    {
        m_pPackage.reset(job.pPackageStream);
        job.pPackageStream = nullptr;
    }
    CUpdateRun(const CUpdateRun&) = delete;
    CUpdateRun& operator=(const CUpdateRun&) = delete;
    // Leaving through an exception (for the thread's catch-all), the device must not keep pointers to
    // the stream about to be deleted or to the receiver.
    ~CUpdateRun() { ReleaseDevice(); }

    void Run()
    {
        // Nothing to update, or nobody to tell: the package stream is freed on the way out all the same.
        if (m_pReceiver == nullptr || m_pDevice == nullptr || m_pPackage == nullptr) return;
        try
        {
            Update();
            Finish(std::wstring(), ecOk);
        }
        catch (const SStepFailure& failure)
        {
            Fail(failure.nCode);
        }
        catch (const CStreamException&)
        {
            // The line is gone or broken: talking to the instrument again would only fail once more.
            ReleaseDevice();
            Finish(GetString(idsCommunicationError), ecCommunication);
        }
        catch (const std::bad_alloc&)
        {
            // The package's own sizes are bounded before anything is allocated; what is left is a
            // machine out of memory, which must not end the device thread.
            Fail(ecNotReady);
        }
    }

private:
    void Update()
    {
        if (m_Job.nKind == jkUpdateWithOption) m_pDevice->SetUpdateOption(true);
        if (!m_pDevice->SetCallback(m_pReceiver)) throw SStepFailure{ecNotReady};
        m_bCallbackAttached = true;
        if (!m_pDevice->AttachPackageStream(m_pPackage.get())) throw SStepFailure{ecNotReady};
        m_bPackageAttached = true;

        // Head, block table and the check of every length against the file, before anything is sent.
        CPackageHeader header;
        std::vector<SUpdateBlock> blocks;
        Check(ReadUpdatePackage(m_pPackage.get(), header, blocks));
        const auto count = static_cast<uint32_t>(blocks.size());
        const std::vector<uint8_t> flags = SelectBlocks(header, m_Job.pSelection, count);

        Check(m_pDevice->UpdateCheck(header));
        Check(m_pDevice->UpdateInit(header));
        m_pReceiver->m_bOperationProgress = count <= kStepProgressBlocks;

        for (uint32_t i = 0; i < count; ++i)
        {
            const SUpdateBlock& block = blocks[i];
            if (flags[i] == 0)
            {
                Check(m_pDevice->UpdateSkipBlock(block));
                continue;
            }
            std::wstring suffix;
            if (count > 1) FormatString(suffix, idsBlockSuffix, i + 1, count);
            m_pDevice->SetProgressSuffix(suffix);
            if (!m_pReceiver->m_bOperationProgress)
                m_pReceiver->OnProgress(static_cast<int>((uint64_t(i) + 1) * 100 / count), 1, 0);
            Check(m_pDevice->UpdateEnterMode(header, block));
            Check(m_pDevice->UpdateTransfer(block));
            Check(m_pDevice->UpdateWrite(block));
            Check(m_pDevice->UpdateLeaveMode(header, block));
        }
        Check(m_pDevice->UpdateFinish());
    }

    void Fail(int code)
    {
        std::wstring message;
        try
        {
            m_pDevice->RestoreNormalMode();
            message = m_pDevice->GetErrorText(code);
        }
        catch (const std::exception&)
        {
        }
        ReleaseDevice();
        Finish(message, code);
    }

    // Detaches what the job attached and frees the package stream. Never throws.
    void ReleaseDevice() noexcept
    {
        if (m_bPackageAttached)
        {
            m_bPackageAttached = false;
            m_pDevice->DetachPackageStream();
        }
        try
        {
            m_pPackage.reset();
        }
        catch (...)
        {
        }
        if (m_bCallbackAttached)
        {
            m_bCallbackAttached = false;
            m_pDevice->DetachCallback();
        }
    }

    void Finish(std::wstring message, int code)
    {
        ReleaseDevice();
        m_Job.bClosed = true;
        // The instrument is free for others from here on, so the receiver may use it when it hears.
        m_Job.pDeviceHold.reset();
        m_pReceiver->OnUpdateFinished(message, code);
    }

    SJobEntry& m_Job;
    CWzDevice* m_pDevice;
    CCallback* m_pReceiver;
    std::unique_ptr<CIoStream> m_pPackage;
    bool m_bCallbackAttached = false;
    bool m_bPackageAttached = false;
};

} // namespace

void RunUpdateJob(SJobEntry& job)
{
    CUpdateRun run(job);
    run.Run();
}

} // namespace Device

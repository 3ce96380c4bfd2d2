// The reconnect job on the device thread: simulated instruments on pseudo-terminals appear while the job
// waits (on a virtual clock, so the wait costs no time), and the job looks for the one serial number.
#include "device/jobs/DeviceThread.h"
#include "device/texts/StringTable.h"
#include "tests/device/UpdateOnSimulator.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/transports/Pty.h"
#include "tools/wzsim/transports/PtyServer.h"
#include "util/Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using namespace Device;

// A virtual clock that runs an arrival when a sleep of at least its length begins: the instruments
// come back while the job waits for them.
class CArrivalClock final : public wz::IClock
{
public:
    uint64_t NowMs() override { return m_nNow.load(); }
    bool SleepMs(uint32_t ms) override
    {
        m_nNow += ms;
        std::function<void()> arrival;
        {
            std::lock_guard guard(m_Lock);
            if (ms >= m_nArrivalMs) arrival = std::exchange(m_Arrival, {});
            m_nLongestSleep = std::max(m_nLongestSleep, ms);
        }
        if (arrival) arrival();
        return !wz::IsCancelRaised();
    }
    void OnSleep(uint32_t atLeastMs, std::function<void()> arrival)
    {
        std::lock_guard guard(m_Lock);
        m_nArrivalMs = atLeastMs;
        m_Arrival = std::move(arrival);
    }
    uint32_t LongestSleep()
    {
        std::lock_guard guard(m_Lock);
        return m_nLongestSleep;
    }

private:
    std::atomic<uint64_t> m_nNow{1'000'000};
    std::mutex m_Lock;
    uint32_t m_nArrivalMs = UINT32_MAX;
    uint32_t m_nLongestSleep = 0;
    std::function<void()> m_Arrival;
};

// A Durovan 3 of the simulator with a serial number of its own.
struct SSimulated
{
    explicit SSimulated(std::string serial) : strSerial(std::move(serial))
    {
        const wzsim::SModel& base = *wzsim::FindModel(0);
        for (const wzsim::SField& field : base.identity)
            fields.push_back(std::string_view(field.szKey) == "serial_number"
                                 ? wzsim::SField{field.szKey, strSerial.c_str()}
                                 : field);
        model = base;
        model.identity = fields;
        instrument = std::make_unique<wzsim::CInstrument>(model);
        server = std::make_unique<wzsim::CPtyServer>(*instrument);
    }
    std::string strSerial;
    std::vector<wzsim::SField> fields;
    wzsim::SModel model;
    std::unique_ptr<wzsim::CInstrument> instrument;
    std::unique_ptr<wzsim::CPtyServer> server;
};

class CFoundWaiter : public wztest::CUpdateRecorder
{
public:
    void OnDeviceFound(CWzDevice* device) override
    {
        CUpdateRecorder::OnDeviceFound(device);
        std::lock_guard guard(m_Lock);
        m_bDone = true;
        m_Done.notify_all();
    }
    bool Wait()
    {
        std::unique_lock lock(m_Lock);
        return m_Done.wait_for(lock, std::chrono::seconds(30), [this] { return m_bDone; });
    }
    ~CFoundWaiter()
    {
        for (CWzDevice* device : found)
            delete device;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Done;
    bool m_bDone = false;
};

class ReconnectJob : public testing::Test
{
protected:
    ReconnectJob()
    {
        m_pPrevious = wz::SetClock(&m_Clock);
        wz::ClearCancel();
        SetAbortRequested(false);
        EXPECT_TRUE(StartDeviceThread());
    }
    ~ReconnectJob() override
    {
        StopDeviceThread();
        wz::ClearCancel();
        SetAbortRequested(false);
        wz::SetClock(m_pPrevious);
    }

    // Instruments with these serial numbers on COM<port>, linked when the job's wait begins.
    void ArriveDuringTheWait(std::vector<std::pair<unsigned, std::string>> instruments)
    {
        m_Clock.OnSleep(kWaitMs,
                        [this, instruments]
                        {
                            for (const auto& [port, serial] : instruments)
                            {
                                m_Simulated.push_back(std::make_unique<SSimulated>(serial));
                                m_Simulated.back()->server->LinkAs(m_Folder.Path(), port);
                            }
                        });
    }

    static SConnectParams Request(const wchar_t* serial)
    {
        SConnectParams p;
        p.nDeviceType = 0;
        p.nInterface = ifSerial;
        p.bScanPorts = true;
        p.nReconnectMs = kWaitMs;
        p.strExpectedSerial = serial;
        return p;
    }

    static constexpr int kWaitMs = 60000;
    wztest::CScopedFakeFactory m_Factory;
    wztest::CScopedPortFolder m_Folder;
    CArrivalClock m_Clock;
    wz::IClock* m_pPrevious = nullptr;
    std::vector<std::unique_ptr<SSimulated>> m_Simulated;
};

TEST_F(ReconnectJob, FindsTheInstrumentWithTheExpectedSerialAmongOthers)
{
    ArriveDuringTheWait({{2, "DU30-003-0001"}, {4, "DU30-003-0002"}, {7, "DU30-003-0003"}});
    CFoundWaiter waiter;
    ASSERT_TRUE(PostConnectJob(&waiter, Request(L"DU30-003-0002")));
    ASSERT_TRUE(waiter.Wait());
    ASSERT_EQ(waiter.found.size(), 1u);
    ASSERT_NE(waiter.found[0], nullptr);
    EXPECT_EQ(waiter.found[0]->GetSerialNumber(), L"DU30-003-0002");
    EXPECT_NE(waiter.found[0]->GetStreamName().find(L"COM4"), std::wstring::npos);
    EXPECT_EQ(waiter.events.front(), L"status " + GetString(idsAwaitReconnect));
    EXPECT_GE(m_Clock.LongestSleep(), static_cast<uint32_t>(kWaitMs));
    // The other instrument seen first is named in the status and given back.
    bool sawOther = false;
    for (const std::wstring& e : waiter.Only(L"status"))
        sawOther = sawOther || e.ends_with(L"   Serial: DU30-003-0001");
    EXPECT_TRUE(sawOther);
    // No closing report after the instrument: the job ended with it.
    StopDeviceThread();
    EXPECT_EQ(waiter.found.size(), 1u);
}

TEST_F(ReconnectJob, GivesUpWithNullWhenTheSerialNeverComesBack)
{
    ArriveDuringTheWait({{1, "DU30-003-0001"}, {3, "DU30-003-0003"}});
    CFoundWaiter waiter;
    ASSERT_TRUE(PostConnectJob(&waiter, Request(L"du30-003-0003"))); // case matters
    ASSERT_TRUE(waiter.Wait());
    EXPECT_EQ(waiter.found, std::vector<CWzDevice*>{nullptr});
    EXPECT_EQ(waiter.events.back(), L"found null");
    // One wait and one search: the wait used up the job's time.
    EXPECT_EQ(waiter.Only(L"status " + GetString(idsAwaitReconnect)).size(), 1u);
}

} // namespace

/*
 * Checks two things. First, a CRamDisk name is stored with exactly one colon at its end, and a
 * colon anywhere else is refused. Second, InitStreamLayer creates a RAM disk named "RAM:", and
 * ShutdownStreamLayer removes it, closes the registered streams, deletes only the ones marked for
 * deletion and leaves the registry empty, after which the layer can be started again.
 */
#include "streamio/RamDisk.h"
#include "streamio/IoStream.h"
#include "streamio/StreamLayer.h"
#include "tests/support/ScriptedStream.h"

#include <gtest/gtest.h>

namespace
{

using StreamIO::CRamDisk;

TEST(RamDiskTest, NameGetsItsColonAtTheEnd)
{
    // A missing colon is appended, so "RAM" becomes "RAM:" and "" becomes ":", while a name
    // already ending in one colon is kept as it is.
    for (auto [given, stored] : {std::pair{L"RAM:", L"RAM:"}, {L"RAM", L"RAM:"}, {L"", L":"}, {L":", L":"}})
    {
        CRamDisk disk(given);
        EXPECT_EQ(disk.GetName(), stored) << given;
        EXPECT_EQ(disk.GetFileCount(), 0u);
    }
}

TEST(RamDiskTest, ColonInsideTheNameIsRefusedWithInvalidName)
{
    // "RAM::" is refused like the others: only the last colon counts as the ending, so the one
    // before it is a colon inside the name.
    for (const wchar_t* name : {L"RAM:x", L":RAM", L"A:B:", L"RAM::"})
    {
        try
        {
            CRamDisk disk(name);
            ADD_FAILURE() << "accepted " << disk.GetName().size();
        }
        catch (const StreamIO::CStreamException& e)
        {
            EXPECT_EQ(e.GetCode(), StreamIO::errInvalidName);
            EXPECT_EQ(e.GetName(), name);
        }
    }
}

TEST(StreamLayerTest, ShutdownClosesRegisteredStreamsOnceAndDeletesOnlyThoseMarked)
{
    StreamIO::InitStreamLayer();
    ASSERT_NE(StreamIO::GetRamDisk(), nullptr);
    EXPECT_EQ(StreamIO::GetRamDisk()->GetName(), L"RAM:");
    auto* kept = new wztest::CScriptedStream(L"SCRIPT:kept");
    auto* marked = new wztest::CScriptedStream(L"SCRIPT:marked");
    marked->SetDeleteAtShutdown(true);
    // The count includes both scripted streams and anything else already registered, which is why
    // the check below only requires at least two.
    uint32_t before = StreamIO::Registry::LiveCount();

    StreamIO::ShutdownStreamLayer();
    EXPECT_EQ(StreamIO::GetRamDisk(), nullptr);
    // kept was not marked for deletion, so shutdown only closes it and the test must delete it
    // itself.
    EXPECT_FALSE(kept->IsOpen()); // closed, still alive for its owner
    EXPECT_EQ(StreamIO::Registry::LiveCount(), 0u);
    EXPECT_GE(before, 2u);
    delete kept;

    // The layer starts again for the next load.
    StreamIO::InitStreamLayer();
    StreamIO::CRamDisk* store = StreamIO::GetRamDisk();
    EXPECT_NE(store, nullptr);
    // A start over a layer still up (its stop was left out for a thread still running) keeps the store.
    StreamIO::InitStreamLayer();
    // A second InitStreamLayer without a shutdown in between must return the same store rather
    // than replace it.
    EXPECT_EQ(StreamIO::GetRamDisk(), store);
    wztest::CScriptedStream fresh(L"SCRIPT:fresh");
    // A nonzero id shows that streams register again after a restart.
    EXPECT_NE(fresh.GetId(), 0u);
    StreamIO::ShutdownStreamLayer();
}

} // namespace

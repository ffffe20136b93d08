// Eight clip-file ingests requested at once through libDravik.so in one process, as the editing system's transfer
// service runs them: each keeps reads and its file writer in flight for the whole transfer, and none of that is a
// stalled disk, so each comes in whole, byte for byte the pictures its clip's writer was handed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/Host.h"
#include "tests/automation/library/RealIngestClient.h"
#include "tests/reading/ParvexClipKit.h"

using namespace MirelQla;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
constexpr uint32_t kIngests = 8;

// One clip of its own length, its job as the browser describes it, and where its ingest goes.
struct OneIngest {
    explicit OneIngest(const parvexclip::ClipSpec& clip) : writer(clip) {}
    parvexclip::ClipWriter writer;
    uint32_t pictures = 0;
    std::string job;
    fs::path out;
    AutomationTransaction* transaction = nullptr;
    TransferStatusRecord record{};
    std::string text;
};
}  // namespace

TEST(DravikParallelIngestsThreads, EightClipFileIngestsAtOnceInOneProcessEachComeInWhole)
{
    realclient::RealIngest setup;
    std::vector<std::unique_ptr<OneIngest>> ingests;
    for (uint32_t i = 0; i < kIngests; ++i) {
        // Lengths that differ, so that an ingest that took another's clip or stopped early shows.
        parvexclip::ClipSpec clip = realclient::kClip;
        clip.nPictures = realclient::kClip.nPictures + 3 * i;
        auto ingest = std::make_unique<OneIngest>(clip);
        ingest->pictures = clip.nPictures;
        const fs::path clips = setup.dir / ("clips" + std::to_string(i));
        ingest->out = setup.dir / ("out" + std::to_string(i));
        fs::create_directories(clips);
        fs::create_directories(ingest->out);
        ASSERT_TRUE(ingest->writer.WriteAll((clips / "news.mxf").string()));
        ingest->job = setup.Describe("", clips);
        ingests.push_back(std::move(ingest));
    }

    std::unique_ptr<Host> host(Host::NewHost());
    AutomationAPI* api = nullptr;
    ASSERT_EQ(host->GetAutomationAPI(&api).GetStatusCode(), kSuccess);
    ASSERT_TRUE(realclient::SendIngestsTo(setup.Out()));
    // Requested one after another without waiting: the service runs them all at once.
    for (const auto& ingest : ingests) {
        ASSERT_TRUE(realclient::ClientControl("tessan.out", ingest->out.string()));
        ASSERT_EQ(api->RequestTransferXML("ingest", "workspace", "", ingest->job.c_str(), &ingest->transaction)
                      .GetStatusCode(),
                  kSuccess);
        ASSERT_NE(ingest->transaction, nullptr);
    }
    // Followed as the editing system does, each to its end; the bound only ends a broken run.
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (const auto& ingest : ingests) {
        for (;;) {
            ASSERT_EQ(ingest->transaction->GetStatus(&ingest->record).GetStatusCode(), kSuccess);
            if (ingest->record.state != realclient::kRunning && ingest->record.state != realclient::kPaused)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "an ingest did not end";
            std::this_thread::sleep_for(5ms);
        }
        Qo::QoString text;
        ASSERT_EQ(ingest->transaction->GetStatusText(text).GetStatusCode(), kSuccess);
        ingest->text = text.ToCString();
    }
    for (auto& ingest : ingests) {
        SCOPED_TRACE(ingest->out.string());
        EXPECT_EQ(ingest->record.state, realclient::kComplete) << ingest->text;
        EXPECT_EQ(ingest->record.value1, static_cast<int64_t>(ingest->pictures)) << ingest->text;
        EXPECT_EQ(ingest->text.rfind("complete", 0), 0u) << ingest->text;
        AutomationTransaction::release(&ingest->transaction);
        // Every picture as the clip's writer was handed it, in order, and no other.
        parvexclip::Bytes pictures;
        for (uint32_t i = 0; i < ingest->pictures; ++i)
            pictures.insert(pictures.end(), ingest->writer.MediaPicture(i).begin(),
                            ingest->writer.MediaPicture(i).end());
        EXPECT_TRUE(parvexclip::ReadFile((ingest->out / "video.m2v").string()) == pictures);
    }
}

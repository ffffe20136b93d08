// The sender object driven as the transfer service drives it, on compositions written through libTolvenc.so; what
// it writes is read back with the project's readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "common/CLeftThreads.h"
#include "common/CLogManager.h"
#include "parvex/MXFId.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "sender/CDornBlackFrame.h"
#include "sender/CDornsend.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/SmallFolder.h"
#include "tests/support/WaitUntil.h"
#include "tests/writers/BlockingFileWriter.h"
#include "tests/writers/WriterTestMedia.h"
#include "writers/formatdata/CKorvoFormatAsynchronousFileWriter.h"
#include "writers/formatdata/factory/FormatDataWriterFactory.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;

// Audio samples that go with one picture frame. Play sends this many per frame on each sound track
// and starts frame i's ramp at sample i × 1920, so the ramps run on without a gap from frame to
// frame: frame 3 starts at 5760. The silence check at the end of the null-frame test counts in
// these units too.
constexpr uint32_t kSamples25 = 1920;

// The sender is released through its own Delete, never through delete. SenderPtr does this
// whenever it leaves scope, including when an ASSERT returns early from a test.
struct SenderDeleter {
    void operator()(CDornsend* sender) const { sender->Delete(); }
};
using SenderPtr = std::unique_ptr<CDornsend, SenderDeleter>;

// Each test gets a folder of its own, with a composition and target values it may change before
// calling OpenSender. Runstate is checked throughout: 0 when unopened or closed, 1 when open, 2
// when paused, 3 when cancelled.
class Dornsend : public ::testing::Test
{
protected:
    // The default targets give a clip named "Goal A.1" in the target folder with serial 12340.
    // Tests add keys to this map or replace it as a whole.
    void SetUp() override
    {
        // Named after the running test, so no two tests share files or leftover clips.
        _dir = testsupport::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(Target());
        // TGT-Address is the folder the clip goes into, and TGT-Name gives the clip's file name;
        // the tests expect "Goal A.1.mxf".
        _spec.targets = {{"TGT-Address", Target().string()}, {"TGT-Name", "Goal A.1"}, {"TGT-Serial", "12340"}};
    }

    fs::path Target() const { return _dir / "target"; }

    // The job file and the side car, both into the target folder.
    void AskForSideFiles()
    {
        // The side files are written only when these three keys are set; without
        // TGT-GenerateKorvo_METADATAS no side car appears (see the ini test).
        _spec.targets["TGT-Xml"] = "Parvex";
        _spec.targets["TGT-XmlPath"] = Target().string();
        _spec.targets["TGT-GenerateKorvo_METADATAS"] = "1";
    }
    // Looks only in the target folder, so it is meaningful only after AskForSideFiles pointed
    // TGT-XmlPath there.
    void ExpectNoSideFiles() const
    {
        EXPECT_FALSE(fs::exists(Target() / "Goal A.1.korvo.xml"));
        EXPECT_FALSE(fs::exists(Target() / "StqP_Goal A.1_main.xml"));
    }

    // A sender opened on the composition laid out by the fixture; the composition stays open with the fixture.
    SenderPtr OpenSender(int32_t& code)
    {
        // The composition is rewritten from the current _spec at each call, so a test can change
        // _spec and open again; the file at this path is overwritten.
        const std::string path = (_dir / "composition.xml").string();
        WriteComposition(path, _spec);
        // Held by the fixture so it outlives Open and the playout; a later call replaces the
        // earlier composition.
        _composition = std::make_unique<OpenedComposition>(path);
        SenderPtr sender(new CDornsend());
        // A short pause poll keeps tests that pause and resume from waiting long for the sender to
        // notice a Resume.
        sender->SetPausePollMs(5);
        // The sender is returned even when Open fails, so the caller can read GetErrorText and
        // drive the failed sender further.
        code = sender->Open(_composition->Get());
        return sender;
    }

    // Frames [first, last) of the pictures and a ramp per audio track; false at the first code that is not 0.
    bool Play(CDornsend& sender, const std::vector<std::string>& frames, size_t first, size_t last, int32_t& code)
    {
        // Pictures go as track 0 with a sample count of 1. The assignment inside each condition
        // leaves in `code` the first non-zero result, which the caller reads after a false return.
        for (size_t i = first; i < last; ++i) {
            const auto* picture = reinterpret_cast<const uint8_t*>(frames[i].data());
            if ((code = sender.Send(Record(0, static_cast<int32_t>(i), picture, frames[i].size(), 1))) != 0)
                return false;
            for (int32_t track : _spec.tracks) {
                // Track 0 is the picture, already sent above. Any other track number n is sound,
                // and its ramp is made for channel n − 1.
                if (track == 0)
                    continue;
                const Bytes audio =
                    RampBytes(static_cast<uint32_t>(i) * kSamples25, kSamples25, track - 1, _spec.soundWidth);
                if ((code = sender.Send(
                         Record(track, static_cast<int32_t>(i), audio.data(), audio.size(), kSamples25))) != 0)
                    return false;
            }
        }
        // Every record of frames [first, last) was accepted.
        return true;
    }

    // Fresh per test; its subfolder "target" is where clips go.
    fs::path _dir;
    // What OpenSender writes into the composition. Tests change it between opens.
    CompositionSpec _spec;
    // Keeps the last opened composition alive while its sender plays it out.
    std::unique_ptr<OpenedComposition> _composition;
};

// A full playout with every side-file key set: the clip, the side car in the target folder and the
// job file in a separate jobs folder.
TEST_F(Dornsend, PlaysAnImxCompositionToAParvexFileWithItsSideFiles)
{
    const auto frames = ImxFrames(50, true, 10);
    _spec.targets["TGT-Xml"] = "Parvex";
    // The job file goes to this folder, not the target folder; it is created below so the sender
    // can write into it.
    _spec.targets["TGT-XmlPath"] = (_dir / "jobs").string();
    _spec.targets["TGT-XmlIP"] = "10.1.2.3";
    _spec.targets["TGT-XmlUser"] = "op";
    _spec.targets["TGT-XmlDestCam"] = "B";
    _spec.targets["TGT-StqOwner"] = "joe";
    _spec.targets["TGT-GenerateKorvo_METADATAS"] = "1";
    _spec.targets["TGT-LouthIdMain"] = "LOUTH001";
    _spec.targets["TGT-VarIdMain"] = "VAR-1";
    fs::create_directories(_dir / "jobs");
    int32_t code = -1;
    SenderPtr sender = OpenSender(code);
    ASSERT_EQ(code, 0) << sender->GetErrorText();
    // Open moves the sender to the running state; Close brings it back to 0.
    EXPECT_EQ(sender->Runstate(), 1);
    const std::string clip = (Target() / "Goal A.1.mxf").string();
    // GetTargetPath is in the sender's own form; ToLocalPath turns it into the path on this
    // machine.
    EXPECT_EQ(platform::ToLocalPath(sender->GetTargetPath()), clip);
    ASSERT_TRUE(Play(*sender, frames, 0, frames.size(), code)) << code << sender->GetErrorText();
    EXPECT_EQ(sender->Close(), 0) << sender->GetErrorText();
    EXPECT_EQ(sender->Runstate(), 0);

    ExpectParvexClip(clip, frames, 2, 24);
    const std::string sideCar = testsupport::ReadWholeFile(Target() / "Goal A.1.korvo.xml");
    EXPECT_NE(sideCar.find("<Rix_UmID>LOUTH001</Rix_UmID>"), std::string::npos) << sideCar;
    EXPECT_NE(sideCar.find("<Rix_VarID>VAR-1</Rix_VarID>"), std::string::npos) << sideCar;
    // TAPE01 is not among the targets set here; it comes from the composition that
    // WriteComposition lays out.
    EXPECT_NE(sideCar.find("<TapeID>TAPE01</TapeID>"), std::string::npos) << sideCar;
    EXPECT_NE(sideCar.find("<Owner>joe</Owner>"), std::string::npos) << sideCar;
    const std::string job = testsupport::ReadWholeFile(_dir / "jobs" / "StqP_Goal A.1_main.xml");
    // The job file names the clip by the path as the sender reports it, not by its local form.
    EXPECT_NE(job.find("<Job_Src_File>" + sender->GetTargetPath() + "</Job_Src_File>"), std::string::npos) << job;
    EXPECT_NE(job.find("<Job_Src_XML_Metadata_Path>"), std::string::npos) << job;
    EXPECT_NE(job.find("<Job_Dest_User_Nb>4</Job_Dest_User_Nb>"), std::string::npos) << job;
    EXPECT_NE(job.find("<Job_Dest_Id>LOUTH001</Job_Dest_Id>"), std::string::npos) << job;
    EXPECT_NE(job.find("<Job_Dest_Rix_IP_Address1>10.1.2.3</Job_Dest_Rix_IP_Address1>"), std::string::npos);
    EXPECT_NE(job.find("<Job_Dest_Rix_FTP_Login>op</Job_Dest_Rix_FTP_Login>"), std::string::npos);
    EXPECT_NE(job.find("<Job_Dest_Cam>B</Job_Dest_Cam>"), std::string::npos);
    // Only the main job file is written.
    EXPECT_EQ(fs::exists(_dir / "jobs" / "StqP_Goal A.1_backup.xml"), false);
}

// The module's log refused at first (a folder stands where its file goes): the sender says why in its status text;
// the next sender, once the file can be made, opens the log and writes to it.
TEST_F(Dornsend, ALogThatCannotBeOpenedIsToldAndOpenedByTheNextSender)
{
    // The folder takes the file's place, so opening the log fails with "Is a directory".
    const std::string path = GetLogFilePath("KorvoMirel", "Dornsend.log");
    const fs::path local = platform::ToLocalPath(path);
    fs::create_directories(local);
    {
        // The constructor is what opens the log; the refusal is already in the status text before
        // any Open.
        SenderPtr refused(new CDornsend());
        EXPECT_NE(refused->GetErrorText().find(path + " cannot be opened: Is a directory"), std::string::npos)
            << refused->GetErrorText();
        // A refused log leaves the log manager closed, so the next sender tries again.
        EXPECT_FALSE(theLogManager.IsOpen());
    }
    // With the folder gone the file can be made, and the next constructor opens it without error
    // text.
    fs::remove(local);
    SenderPtr sender(new CDornsend());
    EXPECT_EQ(sender->GetErrorText(), "");
    EXPECT_TRUE(theLogManager.IsOpen());
    // The log's first output includes the version banner.
    EXPECT_NE(testsupport::ReadWholeFile(local).find("Dornsend Dll v."), std::string::npos);
}

// With "Goal A.1.mxf" and "Goal A.1000.mxf" already present, the sender's new name is "Goal
// A.1001.mxf", and the existing files are left as they were.
TEST_F(Dornsend, AnExistingTargetFileGetsANumber)
{
    const auto frames = ImxFrames(50, true, 10);
    _spec.tracks = {0};
    testsupport::WriteWholeFile(Target() / "Goal A.1.mxf", "old");
    testsupport::WriteWholeFile(Target() / "Goal A.1000.mxf", "old");
    int32_t code = -1;
    SenderPtr sender = OpenSender(code);
    ASSERT_EQ(code, 0) << sender->GetErrorText();
    EXPECT_EQ(platform::ToLocalPath(sender->GetTargetPath()), (Target() / "Goal A.1001.mxf").string());
    ASSERT_TRUE(Play(*sender, frames, 0, frames.size(), code));
    EXPECT_EQ(sender->Close(), 0);
    EXPECT_EQ(testsupport::ReadWholeFile(Target() / "Goal A.1.mxf"), "old");
    ExpectParvexClip((Target() / "Goal A.1001.mxf").string(), frames, 0, 24);
}

// The machine's registry as a case needs it: its "Global Serial Number" (none: the value is missing), and a last clip
// id far ahead of the clock, so that every id made after it counts on from it.
constexpr char kIdGenKey[] = "SOFTWARE\\Brennhall\\KorvoMXF IdGen";
constexpr char kCommonKey[] = "SOFTWARE\\Brennhall\\Common";
// Puts the stored last id far ahead of the clock, so new ids count on from it, and IdsMadeSince
// measures exactly the ids a playout made.
constexpr uint32_t kAheadSeconds = 1000000;

// The "Global Serial Number" value is deleted first so that a value from an earlier case does not
// remain when `registered` is empty. Returns the stored id text for later comparison.
std::string SetIdRegistry(std::optional<uint32_t> registered, uint32_t idSerial)
{
    using platform::RegHive;
    using platform::Registry;
    Registry::DeleteValue(RegHive::LocalMachine, kCommonKey, "Global Serial Number");
    if (registered)
        Registry::SetDword(RegHive::LocalMachine, kCommonKey, "Global Serial Number", *registered);
    MXFIdType2 last;
    last.SetSerial(idSerial);
    // Seconds are counted from MXFIdType2::kEpoch; adding kAheadSeconds puts the id about 11.6
    // days past now.
    last.SetSeconds(static_cast<uint32_t>(std::time(nullptr) - MXFIdType2::kEpoch + kAheadSeconds));
    last.SetCounter(0);
    // The id's text form fits in this 16-byte, zero-filled buffer.
    char text[16] = {};
    last.Format(text);
    Registry::SetString(RegHive::LocalMachine, kIdGenKey, "PrevIdStr", text);
    return text;
}

std::string LastClipId()
{
    // An empty string when the value cannot be read as a string, for example after the lock test
    // writes it as a DWORD.
    return platform::Registry::GetString(platform::RegHive::LocalMachine, kIdGenKey, "PrevIdStr").value_or("");
}

// The ids made since the last one was set to `from`.
int64_t IdsMadeSince(const std::string& from)
{
    // Both ids are read as (seconds, counter) pairs, and each second holds kMaxCounter + 1
    // counters. From (s, 0) to (s, 3) is 3 ids; from (s, 0) to (s + 1, 2) is kMaxCounter + 3.
    MXFIdType2 first, last;
    first.Parse(from.c_str());
    last.Parse(LastClipId().c_str());
    return (int64_t{last.GetSeconds()} - first.GetSeconds()) * (MXFIdType2::kMaxCounter + 1) + last.GetCounter() -
           first.GetCounter();
}

// The clip id takes the serial's tenth; below 10 the machine's registered serial. A serial that gives no id is refused
// at Open with its cause, and no id is used up by the asking; a clip made uses its three ids (main, backup, source).
TEST_F(Dornsend, ASerialIsRefusedAtOpenOnlyWhenItGivesNoClipId)
{
    const auto frames = ImxFrames(50, true, 10);
    _spec.tracks = {0};
    // "10" with no registered serial plays out, so a serial of 10 or more needs no registry value.
    // "655350" plays out while "655360" is refused, which puts the id's serial limit between 65535
    // and 65536.
    const struct {
        const char* serial;
        std::optional<uint32_t> registered;
        const char* refusal;  // after "gives no clip id: "; none: played out
    } cases[] = {
        {"0", std::nullopt,
         "a serial below 10 takes the machine's \"Global Serial Number\", which is missing or not a number; give the "
         "serial number (10 or more)"},
        {"9", 12345,
         "a serial below 10 takes the machine's \"Global Serial Number\", which is not a multiple of 10; give the "
         "serial number (10 or more)"},
        {"1", 12340, nullptr},
        {"10", std::nullopt, nullptr},
        {"655350", 12345, nullptr},
        {"655360", 12340, "the serial number is outside the clip id's range"},
        {"5", 655360,
         "a serial below 10 takes the machine's \"Global Serial Number\", which is outside the clip id's range; give "
         "the serial number (10 or more)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        const uint32_t number = static_cast<uint32_t>(std::stoul(c.serial));
        // The serial the id will carry: the given serial's tenth when it is 10 or more, else the
        // registered one's tenth. "655350" gives 65535, and "1" with 12340 gives 1234. A missing
        // registered value gives 0.
        const std::string before =
            SetIdRegistry(c.registered, number >= 10 ? number / 10 : c.registered.value_or(0) / 10);
        _spec.targets["TGT-Serial"] = c.serial;
        // A different clip name per case, so a clip from an earlier case cannot stand in for this
        // one.
        _spec.targets["TGT-Name"] = std::string("Serial ") + c.serial;
        const fs::path clip = Target() / (std::string("Serial ") + c.serial + ".mxf");
        int32_t code = -1;
        SenderPtr sender = OpenSender(code);
        if (c.refusal) {
            // 5 is the failure code the tests expect from Open, Send, SendNull and Close alike.
            EXPECT_EQ(code, 5);
            EXPECT_EQ(sender->GetErrorText(),
                      std::string("Dornsend, TGT-Serial [") + c.serial + "] gives no clip id: " + c.refusal);
            EXPECT_FALSE(fs::exists(clip));
            // A refused Open must leave the stored last id exactly as SetIdRegistry wrote it.
            EXPECT_EQ(LastClipId(), before) << "the refusal used up an id";
            continue;
        }
        ASSERT_EQ(code, 0) << sender->GetErrorText();
        ASSERT_TRUE(Play(*sender, frames, 0, frames.size(), code)) << code;
        EXPECT_EQ(sender->Close(), 0) << sender->GetErrorText();
        ExpectParvexClip(clip.string(), frames, 0, 24);
        // Main, backup and source ids, all counted on from the id stored before.
        EXPECT_EQ(IdsMadeSince(before), 3);
    }
}

// An id that cannot be made now (its lock held by another writer, its registry value unreadable) fails the Open with
// that cause, not as a serial out of range, and uses up no id.
TEST_F(Dornsend, AClipIdThatCannotBeMadeNowFailsTheOpenWithItsCause)
{
    // Picture only; Open fails before any frame is sent.
    _spec.tracks = {0};
    const struct {
        const char* name;
        bool lockHeld;
        const char* cause;
    } cases[] = {
        {"the registry's last id is no text", false, "the id generator's registry values cannot be read or written"},
        {"the lock is held", true, "the id generator's lock could not be taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = SetIdRegistry(std::nullopt, 1234);
        if (!c.lockHeld) {
            // Replaces the stored id with a DWORD, so the generator cannot read it as text.
            // `before` is cleared because the id written above no longer stands.
            platform::Registry::SetDword(platform::RegHive::LocalMachine, kIdGenKey, "PrevIdStr", 7);
            before.clear();
        }
        std::atomic<bool> locked{false}, release{false};
        // The thread holds the named mutex only in the lock case and keeps it until `release` is
        // set after Open returns. Open must therefore give up on the lock rather than wait for it.
        std::thread holder([&] {
            if (!c.lockHeld)
                return;
            platform::NamedMutex lock("KorvoMXFIdGenMutex_");
            // `locked` is true only when Lock returns kWaitObject0, that is, when the mutex was
            // really taken.
            locked = lock.Lock() == platform::kWaitObject0;
            testsupport::WaitUntil([&] { return release.load(); });
            lock.Unlock();
        });
        // Open is called only once the mutex is held, so it meets the lock taken.
        EXPECT_TRUE(!c.lockHeld || testsupport::WaitUntil([&] { return locked.load(); })) << "the lock was not taken";
        int32_t code = -1;
        SenderPtr sender = OpenSender(code);
        // Released only after Open has returned, so Open saw the lock held throughout.
        release = true;
        // Joined before the next case, which must not find the mutex still held.
        holder.join();
        EXPECT_EQ(code, 5);
        const std::string text = sender->GetErrorText();
        // rfind at position 0 checks that the text begins with this prefix.
        EXPECT_EQ(text.rfind("Failed to Open Target! ", 0), 0u) << text;
        EXPECT_NE(text.find(std::string(": no clip id could be made: ") + c.cause), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(Target() / "Goal A.1.mxf"));
        // Checked only in the lock case, since the other case replaced the stored value itself.
        if (c.lockHeld)
            EXPECT_EQ(LastClipId(), before) << "the failure used up an id";
    }
}

// After a Cancel, every later call answers 2, and the partial clip and the side files are removed.
TEST_F(Dornsend, CancelEndsWithCodeTwoAndNoSideFiles)
{
    const auto frames = ImxFrames(50, true, 10);
    AskForSideFiles();
    int32_t code = -1;
    SenderPtr sender = OpenSender(code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(Play(*sender, frames, 0, 4, code));
    EXPECT_EQ(sender->Cancel(), 0);
    // A second Cancel, and Pause and Resume after it, do not change the cancelled state.
    EXPECT_EQ(sender->Cancel(), 2);
    EXPECT_EQ(sender->Pause(), 2);
    EXPECT_EQ(sender->Resume(), 2);
    EXPECT_EQ(sender->Runstate(), 3);
    // Frame 4 is the first one sent after the Cancel, so Play stops there with code 2.
    EXPECT_FALSE(Play(*sender, frames, 4, 5, code));
    EXPECT_EQ(code, 2);
    EXPECT_EQ(sender->GetErrorText(), "Dornsend was cancelled");
    EXPECT_EQ(sender->SendNull(1, 4), 2);
    EXPECT_EQ(sender->GetErrorText(), "Dornsend was canceled");
    EXPECT_EQ(sender->Close(), 2);
    ExpectNoSideFiles();
    EXPECT_FALSE(fs::exists(Target() / "Goal A.1.mxf"));
}

// Six of the composition's 10 frames are sent; Close fails with 5 and the partial clip is removed.
TEST_F(Dornsend, AnIncompletePlayoutFailsAtCloseWithoutSideFiles)
{
    const auto frames = ImxFrames(50, true, 10);
    AskForSideFiles();
    int32_t code = -1;
    SenderPtr sender = OpenSender(code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(Play(*sender, frames, 0, 6, code));
    EXPECT_EQ(sender->Close(), 5);
    EXPECT_NE(sender->GetErrorText().find("incomplete (6 of 10 frames)"), std::string::npos) << sender->GetErrorText();
    ExpectNoSideFiles();
    EXPECT_FALSE(fs::exists(Target() / "Goal A.1.mxf"));
}

// A side file that cannot be written fails the playout with its cause, and the playout leaves nothing behind.
TEST_F(Dornsend, SideFileFaultsFailThePlayoutWithTheCause)
{
    const auto frames = ImxFrames(50, true, 10);
    const struct {
        const char* name;
        const char* mountOptions;
        bool fill;
        const char* cause;
    } cases[] = {
        {"read-only side-file folder", "ro,size=1m", false, "Read-only file system"},
        {"full side-file folder", "size=64k", true, "No space left on device"},
    };
    for (const auto& c : cases) {
        // A folder per case, mounted small: one read-only, one with space so small it is filled
        // before the playout.
        const fs::path folder = _dir / (std::string("side-") + (c.fill ? "full" : "ro"));
        testsupport::SmallFolder small(folder, c.mountOptions);
        // The mount needs root. Where MayBeMissing allows it the case is skipped; otherwise the
        // test fails.
        if (!small.Mounted()) {
            if (testsupport::SmallFolder::MayBeMissing())
                GTEST_SKIP() << "cannot mount a small tmpfs at " << folder << " (needs root): " << small.Error();
            FAIL() << "cannot mount a small tmpfs at " << folder << " as root: " << small.Error();
        }
        if (c.fill)
            small.Fill();
        _spec.tracks = {0};
        _spec.targets["TGT-Xml"] = "Parvex";
        _spec.targets["TGT-XmlPath"] = folder.string();
        _spec.targets["TGT-GenerateKorvo_METADATAS"] = "1";
        // The side car's own path is given with a trailing slash, separate from the job file's
        // TGT-XmlPath.
        _spec.targets["TGT-Korvo_METADATASPath"] = folder.string() + "/";
        int32_t code = -1;
        SenderPtr sender = OpenSender(code);
        ASSERT_EQ(code, 0) << sender->GetErrorText();
        ASSERT_TRUE(Play(*sender, frames, 0, frames.size(), code));
        // The frames are all accepted; the fault shows only at Close, when the side files are
        // written.
        EXPECT_EQ(sender->Close(), 5) << c.name;
        EXPECT_NE(sender->GetErrorText().find(c.cause), std::string::npos) << c.name << ": " << sender->GetErrorText();
        // The text gives both the system's cause and the side car's file name.
        EXPECT_NE(sender->GetErrorText().find("Goal A.1.korvo.xml"), std::string::npos) << sender->GetErrorText();
        // A failed side file also takes the already written clip away, along with any side file
        // begun.
        EXPECT_FALSE(fs::exists(Target() / "Goal A.1.mxf")) << c.name;
        EXPECT_FALSE(fs::exists(folder / "Goal A.1.korvo.xml")) << c.name;
        EXPECT_FALSE(fs::exists(folder / "StqP_Goal A.1_main.xml")) << c.name;
    }
}

// Compositions the target cannot hold are refused at Open, with the reason.
TEST_F(Dornsend, RefusesCompositionsItCannotPlayOut)
{
    const struct {
        const char* name;
        int32_t duration;
        std::vector<int32_t> tracks;
        const char* text;
    } cases[] = {
        {"duration 0", 0, {0, 1}, "the composition has no frames (duration 0)"},
        {"audio track 99", 10, {0, 1, 99}, "the composition names track 99"},
        {"audio track -3", 10, {0, -3}, "the composition names track -3"},
        {"no tracks", 12, {}, "the composition has no picture track"},
        {"sound only", 12, {1, 2}, "the composition has no picture track"},
    };
    // The side files go to the target folder too, so the emptiness check below also covers them.
    AskForSideFiles();
    for (const auto& c : cases) {
        // duration and tracks are set on every case, so no case inherits them from the one before.
        _spec.duration = c.duration;
        _spec.tracks = c.tracks;
        int32_t code = -1;
        SenderPtr sender = OpenSender(code);
        EXPECT_EQ(code, 5) << c.name;
        EXPECT_NE(sender->GetErrorText().find(c.text), std::string::npos) << c.name << ": " << sender->GetErrorText();
        // A refused Open leaves the target folder empty: no clip and no side file.
        EXPECT_TRUE(fs::is_empty(Target())) << c.name;
    }
}

// A clip of one frame comes back exact; one of black frames only is the library's black frame throughout.
TEST_F(Dornsend, OneFrameAndFillersOnlyPlayOutExactly)
{
    // Makes the black-frame library available to the sender and to the CDornBlackFrame used below.
    InstallBlackFrames();
    _spec.duration = 1;
    const auto frames = ImxFrames(50, true, 1);
    int32_t code = -1;
    {
        SenderPtr sender = OpenSender(code);
        ASSERT_EQ(code, 0) << sender->GetErrorText();
        ASSERT_TRUE(Play(*sender, frames, 0, 1, code)) << code << sender->GetErrorText();
        EXPECT_EQ(sender->Close(), 0) << sender->GetErrorText();
        ExpectParvexClip((Target() / "Goal A.1.mxf").string(), frames, 2, 24);
    }
    // Removed so the second playout gets "Goal A.1.mxf" again, not a numbered name.
    fs::remove(Target() / "Goal A.1.mxf");
    _spec.duration = 3;
    _spec.tracks = {0};
    // With the pictures marked as a hole, every frame of the second playout is sent through
    // SendNull.
    _spec.videoHoles = {{0, 3}};
    SenderPtr sender = OpenSender(code);
    ASSERT_EQ(code, 0) << sender->GetErrorText();
    for (int32_t f = 0; f < 3; ++f)
        ASSERT_EQ(sender->SendNull(0, f), 0) << sender->GetErrorText();
    EXPECT_EQ(sender->Close(), 0) << sender->GetErrorText();
    // The expected filler is read from the same library the sender uses.
    CDornBlackFrame black;
    black.SetLibrary(KORVO_BLACKFRAMES_LIBRARY);
    const uint32_t size = black.LoadBlackFrame(4, 2, 50000000, false, 0, 3);
    ASSERT_GT(size, 0u);
    black.SetAspect(2);
    const std::string filler(reinterpret_cast<const char*>(black.GetData()), size);
    ExpectParvexClip((Target() / "Goal A.1.mxf").string(), {filler, filler, filler}, 0, 24);
}

// Four playouts at once into one folder, round after round: four clips under four names, each its source.
TEST_F(Dornsend, FourPlayoutsAtOnceIntoOneFolder)
{
    // Six frames, with duration matched to them, so each playout is complete.
    const auto frames = ImxFrames(50, true, 6);
    _spec.tracks = {0};
    _spec.duration = static_cast<int32_t>(frames.size());
    for (int round = 0; round < 4; ++round) {
        // A new folder each round, so the names chosen in one round do not depend on clips left
        // from the last.
        const fs::path folder = _dir / ("round" + std::to_string(round));
        fs::create_directories(folder);
        std::vector<std::unique_ptr<OpenedComposition>> compositions;
        std::vector<std::vector<std::string>> sources(4);
        for (int n = 0; n < 4; ++n) {
            // Each composition differs from the others only in its address; all four ask for the
            // name "Goal A.1" in the same folder, so the senders must choose different names.
            CompositionSpec layout = _spec;
            layout.targets["TGT-Address"] = folder.string();
            const std::string path = (_dir / ("composition" + std::to_string(n) + ".xml")).string();
            WriteComposition(path, layout);
            compositions.push_back(std::make_unique<OpenedComposition>(path));
            // Each playout its own pictures: a clip that took another's place would show.
            sources[n] = frames;
            for (std::string& picture : sources[n])
                picture[picture.size() / 2] = static_cast<char>('A' + n);
        }
        std::vector<std::string> made(4);
        std::vector<int32_t> closed(4, -1);
        std::vector<std::thread> threads;
        for (int n = 0; n < 4; ++n)
            threads.emplace_back([&, n] {
                SenderPtr sender(new CDornsend());
                // On a failed Open, `made[n]` stays empty and `closed[n]` stays −1, which the
                // checks below report.
                if (sender->Open(compositions[n]->Get()) != 0)
                    return;
                made[n] = platform::ToLocalPath(sender->GetTargetPath());
                int32_t code = 0;
                // Stops at the first frame that is not accepted, and Close still runs.
                for (size_t i = 0; i < sources[n].size() && code == 0; ++i) {
                    const auto* picture = reinterpret_cast<const uint8_t*>(sources[n][i].data());
                    code = sender->Send(Record(0, static_cast<int32_t>(i), picture, sources[n][i].size(), 1));
                }
                closed[n] = sender->Close();
            });
        for (std::thread& t : threads)
            t.join();
        // Four distinct names are needed; a failed Open's empty name would count as one of them.
        std::set<std::string> names(made.begin(), made.end());
        EXPECT_EQ(names.size(), 4u) << "round " << round;
        for (int n = 0; n < 4; ++n) {
            EXPECT_EQ(closed[n], 0) << "round " << round << " playout " << n;
            if (!made[n].empty())
                ExpectParvexClip(made[n], sources[n], 0, 24);
        }
    }
}

TEST_F(Dornsend, BadTargetsFailOpenWithAClearText)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> targets;
        std::map<std::string, std::string> plain;
        std::vector<std::string> compressors;
        std::string text;
    };
    // Each case gives its own whole target map, so TGT-Name and TGT-Serial are present only where
    // listed.
    const std::string target = Target().string();
    // "server error" and "bad mode" carry no serial yet report their own texts, so those checks
    // come before the serial's. "folder not writable" has no name, so the file tried is named
    // after the tape id.
    const Case cases[] = {
        {"server error", {{"TGT-Address", target}}, {{"PlayServerError", "Server down"}}, {}, "Server down"},
        {"no serial", {{"TGT-Address", target}}, {}, {}, "Dornsend, no serial number found in composition"},
        {"empty serial",
         {{"TGT-Address", target}, {"TGT-Serial", ""}},
         {},
         {},
         "Dornsend, no serial number found in composition"},
        {"bad mode", {{"TGT-Address", target}, {"TGT-Mode", "Tape"}}, {}, {}, "Writer instantiation error !!"},
        {"unknown codec",
         {{"TGT-Address", target}, {"TGT-Serial", "10"}},
         {},
         {"Other::Codec"},
         "Writer instantiation error !!"},
        {"folder not writable",
         {{"TGT-Address", (_dir / "no" / "such").string()}, {"TGT-Serial", "10"}},
         {},
         {},
         // The text of old, and after it the local file it tried and the cause.
         "Failed to Open Target! " + (_dir / "no" / "such").string() + "/TAPE01.mxf: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces every target, including the fixture's name and serial.
        _spec.targets = c.targets;
        _spec.plain = c.plain;
        // Cases without a compressor keep the default "Mirel::MPEG2::50".
        _spec.compressors = c.compressors.empty() ? std::vector<std::string>{"Mirel::MPEG2::50"} : c.compressors;
        int32_t code = -1;
        SenderPtr sender = OpenSender(code);
        EXPECT_EQ(code, 5);
        EXPECT_EQ(sender->GetErrorText(), c.text);
        // After a failed Open the sender stays in state 1. Send still answers 5, and Close answers
        // 0.
        EXPECT_EQ(sender->Runstate(), 1);
        EXPECT_EQ(sender->Send(Record(0, 0, reinterpret_cast<const uint8_t*>("x"), 1, 1)), 5);
        EXPECT_EQ(sender->Close(), 0);
    }
}

TEST_F(Dornsend, NullPicturesAreBlackFramesAndNullSoundIsSilence)
{
    InstallBlackFrames();
    const auto frames = ImxFrames(50, true, 10);
    CDornBlackFrame black;
    black.SetLibrary(KORVO_BLACKFRAMES_LIBRARY);
    // Loaded with the same arguments as in the one-frame test.
    ASSERT_GT(black.LoadBlackFrame(4, 2, 50000000, false, 0, 3), 0u);
    std::string blackBytes(reinterpret_cast<const char*>(black.GetData()), black.GetSize());
    // The filled pictures declare the clip's 4:3 (aspect_ratio_information 2 in the sequence header's byte 7), as its
    // clip information does, whatever the library's frame says.
    ASSERT_EQ(blackBytes.substr(0, 4), std::string("\0\0\1\xB3", 4));
    // Sets the upper four bits to 2 and keeps the lower four, which hold the frame rate code. For
    // example, 0x33 becomes 0x23.
    blackBytes[7] = static_cast<char>(0x20 | (blackBytes[7] & 0x0F));
    _spec.tracks = {0, 1};
    int32_t code = -1;
    SenderPtr sender = OpenSender(code);
    ASSERT_EQ(code, 0) << sender->GetErrorText();
    std::vector<std::string> expected;
    for (int32_t i = 0; i < 10; ++i) {
        // Frames 1, 4 and 7 are sent as null pictures; every frame's sound is null.
        if (i % 3 == 1) {
            ASSERT_EQ(sender->SendNull(0, i), 0) << sender->GetErrorText();
            expected.push_back(blackBytes);
        } else {
            const auto* picture = reinterpret_cast<const uint8_t*>(frames[i].data());
            ASSERT_EQ(sender->Send(Record(0, i, picture, frames[i].size(), 1)), 0);
            expected.push_back(frames[i]);
        }
        ASSERT_EQ(sender->SendNull(1, i), 0) << sender->GetErrorText();
    }
    // Beyond the duration nothing more is written.
    EXPECT_EQ(sender->SendNull(0, 10), 0);
    EXPECT_EQ(sender->Close(), 0) << sender->GetErrorText();
    ExpectParvexClip((Target() / "Goal A.1.mxf").string(), expected, 0, 24);

    // Reads track 1 back from the written clip, buffer by buffer, until GetNextData returns
    // non-zero.
    CMXF_Parvex_AudioDataReader audio("");
    const std::string path = (Target() / "Goal A.1.mxf").string();
    ASSERT_EQ(audio.AttachSourceReader(CreateSourceReader(path.c_str(), 0, 0, ""), 1), 0);
    Bytes buffer(0x800000), samples;
    // GetNextData takes the pointer by address, and the copy is made from wherever it points after
    // the call.
    uint8_t* data = buffer.data();
    uint32_t size = 0;
    while (audio.GetNextData(&data, static_cast<uint32_t>(buffer.size()), &size, nullptr) == 0)
        samples.insert(samples.end(), data, data + size);
    // 10 × 1920 × 4 × 3 = 230,400 bytes, all zero.
    EXPECT_EQ(samples, Bytes(10 * kSamples25 * 4 * 3, 0));
}

TEST_F(Dornsend, WithoutTheBlackFrameLibraryANullPictureFails)
{
    // Open still succeeds without the library; it is needed only at the first null picture.
    fs::remove(platform::LibraryDir() / "libBlackFrames.so");
    _spec.tracks = {0};
    int32_t code = -1;
    SenderPtr sender = OpenSender(code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(sender->SendNull(0, 0), 5);
    EXPECT_EQ(sender->GetErrorText(), "ERROR loading black frame");
    // A failed null picture also fails the Close.
    EXPECT_EQ(sender->Close(), 5);
}

TEST_F(Dornsend, BadTracksAndUnopenedSendersFail)
{
    // A sender never opened; all of these calls are made without an Open.
    SenderPtr sender(new CDornsend());
    EXPECT_EQ(sender->Runstate(), 0);
    const uint8_t byte = 1;
    EXPECT_EQ(sender->Send(Record(9, 0, &byte, 1, 1)), 5);
    EXPECT_EQ(sender->GetErrorText(), "BAD Track Frame !!");
    EXPECT_EQ(sender->SendNull(-1, 0), 5);
    EXPECT_EQ(sender->GetErrorText(), "BAD Track NULL Frame !!");
    EXPECT_EQ(sender->Open(nullptr), 5);
    EXPECT_EQ(sender->GetErrorText(), "Dornsend, no composition in Open");
    // Pause and Cancel still change the state of an unopened sender.
    EXPECT_EQ(sender->Pause(), 0);
    EXPECT_EQ(sender->Runstate(), 2);
    EXPECT_EQ(sender->Cancel(), 0);
    EXPECT_EQ(sender->Runstate(), 3);
}

TEST_F(Dornsend, TheIniFileFillsEmptyTargetValues)
{
    // The ini file is looked for under this Windows path, mapped to a local folder.
    const fs::path windows = platform::ToLocalPath("C:\\Windows");
    fs::create_directories(windows);
    // Only the [Config] section counts, since the "/nowhere" under [Other] is not used. Spaces
    // around the key and the value are trimmed.
    testsupport::WriteWholeFile(windows / "Dornsend.ini", "[Other]\nTGT-Address=/nowhere\n[Config]\n TGT-Address = " +
                                                              Target().string() + "\nTGT-Xml=Parvex\n");
    const auto frames = ImxFrames(50, true, 10);
    _spec.tracks = {0};
    // The empty TGT-Address and TGT-Xml are filled from the ini; TGT-Name is absent and
    // TGT-GenerateKorvo_METADATAS is not set.
    _spec.targets = {{"TGT-Address", ""}, {"TGT-Serial", "50"}, {"TGT-Xml", ""}, {"TGT-XmlPath", Target().string()}};
    int32_t code = -1;
    SenderPtr sender = OpenSender(code);
    // Removed right after Open, so the values had to be read during Open.
    fs::remove(windows / "Dornsend.ini");
    ASSERT_EQ(code, 0) << sender->GetErrorText();
    // The name falls back to the tape id.
    EXPECT_EQ(platform::ToLocalPath(sender->GetTargetPath()), (Target() / "TAPE01.mxf").string());
    ASSERT_TRUE(Play(*sender, frames, 0, frames.size(), code));
    EXPECT_EQ(sender->Close(), 0);
    EXPECT_TRUE(fs::exists(Target() / "StqP_TAPE01_main.xml"));
    // No side car is written without TGT-GenerateKorvo_METADATAS.
    EXPECT_FALSE(fs::exists(Target() / "TAPE01.korvo.xml"));
}

TEST_F(Dornsend, APausedSendWaitsForResumeThreads)
{
    const auto frames = ImxFrames(50, true, 10);
    _spec.tracks = {0};
    int32_t code = -1;
    SenderPtr sender = OpenSender(code);
    ASSERT_EQ(code, 0);
    // Paused before any frame, so the first Send already waits.
    EXPECT_EQ(sender->Pause(), 0);
    EXPECT_EQ(sender->Runstate(), 2);
    std::atomic<bool> done{false};
    std::thread player([&] {
        int32_t playCode = -1;
        Play(*sender, frames, 0, frames.size(), playCode);
        done = true;
    });
    // 50 ms is ten pause polls at 5 ms, and the player must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    EXPECT_EQ(sender->Resume(), 0);
    // After Resume, the waiting Send goes on and the playout completes.
    player.join();
    EXPECT_EQ(sender->Close(), 0);
    ExpectParvexClip((Target() / "Goal A.1.mxf").string(), frames, 0, 24);
}

}  // namespace

namespace
{

// A playout to an OP1a or QuickTime file written asynchronously, whose disk stops answering: the seek the writer makes
// before it rewrites the file's header waits no longer than a close does, and the playout ends with an error that
// names the file, its thread left to end once the disk answers.
TEST_F(Dornsend, AStalledAsynchronousTargetEndsThePlayoutNamingTheFile)
{
    // The writers find their sample files through this registry value.
    platform::Registry::SetString(platform::RegHive::LocalMachine, kCommonKey, "MXF Samples Path",
                                  writertest::SampleDir().string() + "/");
    const std::string dv = testsupport::ReadWholeFile(writertest::Cached(
        "stalled-dv25.dv", "-f lavfi -i testsrc2=s=720x576:r=25 -pix_fmt yuv420p -c:v dvvideo -f dv -frames:v 4"));
    std::vector<std::string> dvFrames;
    for (size_t at = 0; at + 144000 <= dv.size(); at += 144000)
        dvFrames.push_back(dv.substr(at, 144000));
    const struct {
        const char* name;
        const char* compressor;
        const char* type;
        const char* extension;
        std::vector<std::string> frames;
    } cases[] = {
        {"OP1a", "Mirel::MPEG2::50", "MXF_OP1A", ".mxf", ImxFrames(50, true, 4)},
        {"QuickTime", "Mirel::DV25", "MXF_Korvo", ".mov", dvFrames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.frames.size(), 4u);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Each asynchronous writer gets the first argument as its setting and writes through a
        // BlockingFileWriter handed the shared future. The future is set only later, so its writes
        // stall.
        CKorvoFormatAsynchronousFileWriter::SetDefaults(
            300, [released] { return std::make_unique<writertest::BlockingFileWriter>(released); });
        SetDefaultAsynchronousWriting(true);
        _spec.compressors = {c.compressor};
        _spec.tracks = {0};
        _spec.duration = 4;
        _spec.targets["TGT-Type"] = c.type;
        _spec.targets["TGT-Name"] = std::string("Stalled ") + c.name;
        // Threads left running before the playout; the count must return to this once the stalled
        // writer is released.
        const size_t left = CLeftThreads::Running();
        int32_t code = -1;
        SenderPtr sender = OpenSender(code);
        ASSERT_EQ(code, 0) << sender->GetErrorText();
        EXPECT_TRUE(Play(*sender, c.frames, 0, c.frames.size(), code)) << code;
        // Close runs on another thread so the test can stop waiting after 30 seconds instead of
        // hanging with it.
        auto closing = std::async(std::launch::async, [&] { return sender->Close(); });
        const bool returned = closing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the playout's close waited for the hung write";
        if (!returned)
            release.set_value();
        EXPECT_EQ(closing.get(), 5);
        const std::string path = (Target() / (std::string("Stalled ") + c.name + c.extension)).string();
        EXPECT_NE(sender->GetErrorText().find(path), std::string::npos) << sender->GetErrorText();
        // The sender is released before the writer defaults are restored and before the release.
        sender.reset();
        SetDefaultAsynchronousWriting(false);
        // Restores the defaults so that later cases and tests write normally.
        CKorvoFormatAsynchronousFileWriter::SetDefaults(30000, nullptr);
        if (returned)
            release.set_value();
        // Once released, the hung write's thread ends, and no thread is left behind.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return CLeftThreads::Running() == left; }));
    }
}

}  // namespace

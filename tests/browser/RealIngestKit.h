#pragma once
// The browser's requests carried out by the real pieces: the request library libAmbrel.so starts the transfer
// service tessan, which loads the receiver plug-in libRecalo.so. The clip is written by the project's clip writer;
// what the service wrote is checked against it: the pictures by ffmpeg's framemd5, every sound sample exactly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/tessan/MediaFolder.h"
#include "outside/tessan/WavFile.h"
#include "parvex/ParvexLayout.h"
#include "platform/File.h"
#include "tests/reading/ParvexClipKit.h"

namespace realingest
{

namespace fs = std::filesystem;
using parvexclip::Bytes;

// IMX 50 at 25 Hz, 8 MB blocks, two audio groups (8 tracks), 40 pictures: more than one block of either size.
constexpr parvexclip::ClipSpec kClip{"Imx50", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 2, "imx50.m2v", 250000, 40, false};

inline uint64_t BlockBytes(const parvexclip::ClipSpec& form)
{
    return form.nBlockFormat == KORVOMXF_FORMAT_BAVD_2MB || form.nBlockFormat == KORVOMXF_FORMAT_TBL2K_2MB ? 0x200000
                                                                                                           : 0x800000;
}

// The pictures the clip writer puts in the first n blocks of a clip of that form: the most pictures of a whole clip
// whose file holds n blocks before its footer (which is shorter than a block). scratch: a file it may write.
inline uint32_t PicturesInBlocks(const parvexclip::ClipSpec& form, uint32_t n, const fs::path& scratch)
{
    static std::map<std::pair<std::string, uint32_t>, uint32_t> known;
    if (n == 0)
        return 0;
    const std::pair<std::string, uint32_t> key{form.pszName, n};
    if (auto it = known.find(key); it != known.end())
        return it->second;
    const auto blocksOf = [&](uint32_t pictures) {
        parvexclip::ClipSpec whole = form;
        whole.nPictures = pictures;
        parvexclip::ClipWriter writer(whole);
        EXPECT_TRUE(writer.WriteAll(scratch.string()));
        const uint64_t blocks = (fs::file_size(scratch) - parvex::kHeaderAreaSize) / BlockBytes(form);
        fs::remove(scratch);
        return blocks;
    };
    uint32_t low = 1, high = 200;  // blocksOf(low) <= n < blocksOf(high)
    while (high - low > 1) {
        const uint32_t mid = (low + high) / 2;
        (blocksOf(mid) <= n ? low : high) = mid;
    }
    return known[key] = low;
}

// Where the clip writer was when it was killed: after its last whole block (putting pictures in memory for the next);
// once it had reserved the room of its next block, which it then had not begun to write (all zeros); half way through
// writing that block into its room.
enum class KilledIn { kNextBlock, kItsRoom, kItsBlock };

// What the clip writer leaves when it is killed mid-way: its file at path as it stood once it had written that many
// whole blocks of a recording that declares declared pictures, and what it had begun of the next block, as killedIn
// says. The pictures its whole blocks hold; work: a folder to write in.
inline uint32_t WriteKilledRecording(const parvexclip::ClipSpec& form, uint32_t declared, uint32_t blocks,
                                     const fs::path& path, const fs::path& work, KilledIn killedIn)
{
    const uint32_t kept = PicturesInBlocks(form, blocks, work / "n.mxf");
    parvexclip::ClipSpec recorded = form;
    recorded.nPictures = declared;
    parvexclip::ClipWriter writer(recorded);
    const fs::path recording = work / "recording.mxf";
    EXPECT_TRUE(writer.Open(recording.string(), declared));
    // The picture after those of the blocks kept does not fit in them: the last of them goes out on the writer's
    // own thread, and the file has its room before its bytes. Putting out the block that picture began returns once
    // the last kept block is in the file; the copy keeps nothing of the block put out. Killed before its first
    // block, it leaves its header.
    for (uint32_t i = 0; blocks > 0 && i <= kept; ++i)
        EXPECT_TRUE(writer.Add(i));
    EXPECT_TRUE(blocks == 0 || writer.PutOutBlock());
    EXPECT_EQ(writer.BlocksWritten(), blocks);
    fs::copy_file(recording, path, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(writer.Close());
    fs::remove(recording);
    const uint64_t blocksEnd = parvex::kHeaderAreaSize + uint64_t{blocks} * BlockBytes(form);
    fs::resize_file(path, blocksEnd);
    if (killedIn == KilledIn::kNextBlock)
        return kept;
    platform::File file;
    EXPECT_TRUE(file.Open(path.string(), platform::File::Access::ReadWrite, platform::File::Disposition::OpenExisting));
    EXPECT_EQ(file.Allocate(blocksEnd, BlockBytes(form)), platform::File::Allocation::Done);
    if (killedIn == KilledIn::kItsBlock) {
        // The first half of that block as the writer writes it, full of pictures: its last one is not there yet.
        parvexclip::ClipWriter whole(recorded);
        const fs::path finished = work / "finished.mxf";
        EXPECT_TRUE(whole.WriteAll(finished.string()));
        const parvexclip::Bytes bytes = parvexclip::ReadFile(finished);
        fs::remove(finished);
        EXPECT_GE(bytes.size(), blocksEnd + BlockBytes(form));
        if (bytes.size() >= blocksEnd + BlockBytes(form))
            EXPECT_EQ(file.WriteAt(bytes.data() + blocksEnd, BlockBytes(form) / 2, blocksEnd),
                      static_cast<int64_t>(BlockBytes(form) / 2));
    }
    return kept;
}

// The clip writer killed as it wrote its footer: every picture it was given in its blocks, half its footer after
// them, and its header still the one it wrote as the recording began, which declares declared pictures.
inline void WriteRecordingKilledInItsFooter(const parvexclip::ClipSpec& form, uint32_t declared, uint32_t pictures,
                                            const fs::path& path)
{
    parvexclip::ClipSpec recorded = form;
    recorded.nPictures = declared;
    parvexclip::ClipWriter writer(recorded);
    EXPECT_TRUE(writer.Open(path.string(), declared));
    const parvexclip::Bytes begun = parvexclip::ReadFile(path);
    for (uint32_t i = 0; i < pictures; ++i)
        EXPECT_TRUE(writer.Add(i));
    EXPECT_TRUE(writer.Close());
    const uint64_t size = fs::file_size(path);
    const uint64_t blocksEnd =
        parvex::kHeaderAreaSize + (size - parvex::kHeaderAreaSize) / BlockBytes(form) * BlockBytes(form);
    EXPECT_LT(blocksEnd, size);
    fs::resize_file(path, blocksEnd + (size - blocksEnd) / 2);
    platform::File file;
    EXPECT_TRUE(file.Open(path.string(), platform::File::Access::ReadWrite, platform::File::Disposition::OpenExisting));
    EXPECT_EQ(file.WriteAt(begun.data(), begun.size(), 0), static_cast<int64_t>(begun.size()));
}

// The threads of this process, as the kernel counts them.
inline int ThreadsOfThisProcess()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        int count = 0;
        if (key == "Threads:" && status >> count)
            return count;
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
}

// The clip writer, in a process of its own, killed (SIGKILL) once it has taken the first `pictures` pictures of a
// recording that declares declared: its file at path as the kill leaves it, which no process holds any more. It is
// killed once it wrote every block it put out (the thread that writes a block has ended): its file then ends with
// them. The pictures those blocks hold, as the writer fills its blocks; work: a folder to write in.
inline uint32_t KillRecorderAfter(const parvexclip::ClipSpec& form, uint32_t declared, uint32_t pictures,
                                  const fs::path& path, const fs::path& work)
{
    parvexclip::ClipSpec recorded = form;
    recorded.nPictures = declared;
    parvexclip::ClipWriter writer(recorded);
    int told[2] = {-1, -1};
    if (pipe2(told, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return 0;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        bool ok = writer.Open(path.string(), declared);
        for (uint32_t i = 0; ok && i < pictures; ++i)
            ok = writer.Add(i);
        while (ok && ThreadsOfThisProcess() > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t size = ok ? fs::file_size(path) : 0;
        const uint64_t past = size > parvex::kHeaderAreaSize ? size - parvex::kHeaderAreaSize : 0;
        const uint32_t blocks =
            ok && past % BlockBytes(form) == 0 ? static_cast<uint32_t>(past / BlockBytes(form)) : UINT32_MAX;
        if (write(told[1], &blocks, sizeof blocks) != sizeof blocks)
            _exit(2);
        for (;;)
            pause();
    }
    close(told[1]);
    uint32_t blocks = UINT32_MAX;
    const bool said = pid > 0 && read(told[0], &blocks, sizeof blocks) == sizeof blocks;
    close(told[0]);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(said && blocks != UINT32_MAX) << "the clip writer did not record";
    return said && blocks != UINT32_MAX ? PicturesInBlocks(form, blocks, work / "n.mxf") : 0;
}

// A recorder that opens its clip file for each block and closes it between them, each time in a process of its own
// (dd), as some recorders write: its header as the recording begins, then a block at a time, a pause after the one
// before, and at its end its footer and the header that names it. The bytes are the project's clip writer's: the file
// it finishes, and its header as it stood when it began.
class BlockByBlockRecorder
{
public:
    // The first block is written before the constructor returns; the rest on a thread of its own.
    BlockByBlockRecorder(const parvexclip::ClipSpec& form, const fs::path& path, const fs::path& work,
                         std::chrono::milliseconds pause)
        : _form(form), _path(path), _work(work), _pause(pause), _writer(form)
    {
        const fs::path finished = work / "finished.mxf";
        _bOk = _writer.Open(finished.string(), form.nPictures);
        fs::copy_file(finished, work / "begun.piece", fs::copy_options::overwrite_existing);
        for (uint32_t i = 0; _bOk && i < form.nPictures; ++i)
            _bOk = _writer.Add(i);
        _bOk = _writer.Close() && _bOk;
        const parvexclip::Bytes bytes = parvexclip::ReadFile(finished);
        const uint64_t block = BlockBytes(form);
        _nBlocks = bytes.size() > parvex::kHeaderAreaSize ? (bytes.size() - parvex::kHeaderAreaSize) / block : 0;
        const uint64_t blocksEnd = parvex::kHeaderAreaSize + _nBlocks * block;
        for (uint32_t b = 0; _bOk && b < _nBlocks; ++b)
            parvexclip::WriteFile(Piece("block" + std::to_string(b)),
                                  bytes.data() + parvex::kHeaderAreaSize + uint64_t{b} * block, block);
        if (_bOk && bytes.size() > blocksEnd) {
            parvexclip::WriteFile(Piece("footer"), bytes.data() + blocksEnd, bytes.size() - blocksEnd);
            parvexclip::WriteFile(Piece("header"), bytes.data(), parvex::kHeaderAreaSize);
        }
        _bOk = _bOk && _nBlocks > 1 && Put("begun", 0) && Put("block0", parvex::kHeaderAreaSize);
        _thread = std::jthread([this] {
            for (uint32_t b = 1; _bOk && b <= _nBlocks; ++b) {
                // The recorder's own pace, as it takes its pictures: no test waits on it.
                std::this_thread::sleep_for(_pause);
                _bOk = b < _nBlocks
                           ? Put("block" + std::to_string(b), parvex::kHeaderAreaSize + uint64_t{b} * BlockBytes(_form))
                           : Put("footer", parvex::kHeaderAreaSize + uint64_t{_nBlocks} * BlockBytes(_form)) &&
                                 Put("header", 0);
            }
        });
    }
    void Join() { _thread.join(); }
    bool Failed() const { return !_bOk.load(); }
    const parvexclip::ClipWriter& Writer() const { return _writer; }

private:
    fs::path Piece(const std::string& name) const { return _work / (name + ".piece"); }
    // One process opens the file, writes the piece at offset (a whole number of MB) and closes it.
    bool Put(const std::string& piece, uint64_t offset) const
    {
        const std::string command = "dd if='" + Piece(piece).string() + "' of='" + _path.string() +
                                    "' bs=1M seek=" + std::to_string(offset >> 20) +
                                    " conv=notrunc status=none 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }

    parvexclip::ClipSpec _form;
    fs::path _path;
    fs::path _work;
    std::chrono::milliseconds _pause;
    parvexclip::ClipWriter _writer;
    uint64_t _nBlocks = 0;
    std::atomic<bool> _bOk{false};
    std::jthread _thread;
};

// Points the request library at the real service and receiver, its media under out.
inline void UseRealService(const fs::path& out)
{
    unsetenv("AMBREL_BACKEND");
    unsetenv("AMBREL_SCRIPT");
    setenv("AMBREL_TESSAN", KORVO_TESSAN_PROGRAM, 1);
    setenv("AMBREL_RECEIVER", KORVO_RECALO_LIBRARY, 1);
    setenv("AMBREL_OUT", out.c_str(), 1);
}

inline void ForgetRealService()
{
    for (const char* name : {"AMBREL_TESSAN", "AMBREL_RECEIVER", "AMBREL_OUT"})
        unsetenv(name);
}

// ffmpeg's framemd5 hashes of an MPEG-2 elementary stream, one per picture.
inline std::vector<std::string> FrameMd5(const fs::path& file)
{
    const std::string command =
        "ffmpeg -nostdin -v error -f mpegvideo -i '" + file.string() + "' -map 0:v -f framemd5 - 2>&1";
    std::vector<std::string> hashes;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return hashes;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text(line);
        const size_t comma = text.rfind(',');
        if (!text.empty() && text[0] != '#' && comma != std::string::npos)
            hashes.push_back(text.substr(comma + 1, text.find_last_not_of(" \r\n") - comma));
    }
    pclose(pipe);
    return hashes;
}

// The media folder holds exactly pictures [first, first + count) of the clip.
inline void ExpectPictures(const parvexclip::ClipWriter& writer, const fs::path& media, uint32_t first, uint32_t count)
{
    Bytes source;
    for (uint32_t i = first; i < first + count; ++i)
        source.insert(source.end(), writer.MediaPicture(i).begin(), writer.MediaPicture(i).end());
    const fs::path sourceFile = media.parent_path() / (media.filename().string() + "-source.m2v");
    parvexclip::WriteFile(sourceFile, source.data(), source.size());
    const auto want = FrameMd5(sourceFile);
    ASSERT_EQ(want.size(), count);
    EXPECT_EQ(FrameMd5(media / "video.m2v"), want) << media;
}

// The media folder holds exactly pictures [first, first + count) of the clip and their sound, 24-bit.
inline void ExpectMedia(const parvexclip::ClipWriter& writer, const fs::path& media, uint32_t first, uint32_t count)
{
    ExpectPictures(writer, media, first, count);
    const uint32_t tracks = 4u * kClip.nAudioGroups;
    for (uint32_t t = 1; t <= tracks; ++t) {
        Bytes expected;
        for (uint32_t field = parvexclip::kFirstField + 2 * first;
             field < parvexclip::kFirstField + 2 * (first + count); ++field) {
            for (uint32_t s = 0; s < parvexclip::SampleCount(kClip, field); ++s) {
                uint8_t big[3];
                parvexclip::Sample(field, t - 1, s, big);
                expected.insert(expected.end(), {big[2], big[1], big[0]});
            }
        }
        tessan::CWavReader wav;
        ASSERT_TRUE(wav.Load((media / tessan::AudioName(static_cast<int32_t>(t))).string())) << wav.Error();
        ASSERT_EQ(wav.Bits(), 24);
        ASSERT_EQ(wav.Samples(), expected.size() / 3) << "track " << t;
        Bytes got;
        ASSERT_TRUE(wav.Take(0, static_cast<uint32_t>(wav.Samples()), got));
        EXPECT_TRUE(got == expected) << "track " << t;
    }
}

// What the manifest of a media folder records as the result.
inline std::string ManifestResult(const fs::path& media)
{
    std::ifstream in(media / "manifest.xml");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t at = text.rfind("<result ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('>', at) - at + 1);
}

// A clip file recorded at real time by the project's clip writer in the browser's folder, 25 pictures a second, told
// to the test picture by picture.
class RealTimeRecorder
{
public:
    // kClip in the block format with the pictures given; clickAfter: the pictures after which WaitClickable returns.
    // preallocate: the file is given its final size as it is opened and written in place, so that it never grows.
    RealTimeRecorder(uint32_t blockFormat, uint32_t pictures, uint32_t clickAfter, const fs::path& path,
                     bool preallocate = false)
        : _clip(ClipOf(blockFormat, pictures)), _writer(_clip), _nClickAfter(clickAfter)
    {
        if (preallocate) {
            // The size the finished clip has: the same clip written once, whole.
            const fs::path sized = path.string() + ".sized";
            parvexclip::ClipWriter whole(_clip);
            _writer._nReserve = whole.WriteAll(sized.string()) ? fs::file_size(sized) : 0;
            fs::remove(sized);
        }
        _thread = std::jthread([this, path] {
            bool ok = _writer.Open(path.string(), _clip.nPictures);
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; ok && i < _clip.nPictures; ++i) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(40) * i);
                ok = _writer.Add(i);
                _nWritten = ok ? i + 1 : _nWritten.load();
                if (i + 1 == _nClickAfter)
                    Tell(_clickable);
            }
            _failed = !(_writer.Close() && ok);
            Tell(_ended);
            Tell(_clickable);
        });
    }
    // Waits until the pictures given are written, or the recording ended.
    void WaitClickable() { Wait(_clickable); }
    bool HasEnded() { return _ended.load(); }
    // The pictures written so far, of those the clip's header declares.
    uint32_t Written() const { return _nWritten.load(); }
    uint32_t Declared() const { return _clip.nPictures; }
    bool Failed() { return _failed.load(); }
    void Join() { _thread.join(); }
    const parvexclip::ClipWriter& Writer() const { return _writer; }

private:
    static parvexclip::ClipSpec ClipOf(uint32_t blockFormat, uint32_t pictures)
    {
        parvexclip::ClipSpec clip = kClip;
        clip.nBlockFormat = blockFormat;
        clip.nPictures = pictures;
        return clip;
    }
    void Tell(std::atomic<bool>& flag)
    {
        std::lock_guard lock(_mx);
        flag = true;
        _cv.notify_all();
    }
    void Wait(std::atomic<bool>& flag)
    {
        std::unique_lock lock(_mx);
        _cv.wait(lock, [&] { return flag.load(); });
    }

    parvexclip::ClipSpec _clip;
    parvexclip::ClipWriter _writer;
    uint32_t _nClickAfter;
    std::mutex _mx;
    std::condition_variable _cv;
    std::atomic<bool> _clickable{false}, _ended{false}, _failed{false};
    std::atomic<uint32_t> _nWritten{0};
    std::jthread _thread;
};

}  // namespace realingest

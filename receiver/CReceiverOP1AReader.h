#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Event.h"
#include "platform/File.h"
#include "platform/PageBuffer.h"
#include "receiver/CReceiverFReader.h"

// Reads a D-10 style OP1a MXF file edit unit by edit unit, without a block reader: each edit unit's picture
// element becomes the video frame, one channel of its 8-channel AES3 sound element an audio frame. A file still
// being written (recorded, or copied whole with a header that already names its footer) is followed as it grows, as
// the block file reader follows a recording: its end is the footer partition where the next edit unit would begin. A
// writer seen on this machine says the file goes on; with none seen, a file that has not grown for the growth wait
// ended short of its footer: it was cut short, and its end is a failure that says so.
class CReceiverOP1AReader : public CReceiverFReader
{
public:
    // Open results beyond 0.
    enum : int { kOpenFailed = 1, kOpenNotD10 = 2, kOpenNoMemory = 3 };
    static constexpr uint32_t kUnitsInBuffer = 5;
    static constexpr uint32_t kMaxSamples = 1920;
    // Edit units above this are no D-10 edit units (the largest holds about 320 kB).
    static constexpr uint32_t kMaxEditUnitSize = 0x800000;
    static constexpr uint32_t kVideoLengthOffset = 529;
    static constexpr uint32_t kVideoDataOffset = 532;

    CReceiverOP1AReader();
    ~CReceiverOP1AReader() override;

    int Open(const std::string& fileName, int32_t videoSystem, int32_t rate, int32_t audioTracks,
             int32_t audioBits) override;
    void Close() override;
    bool ReadNextFrame() override;
    KorvoFrame* GetVideoFrame() override;
    KorvoFrame* GetTrackFrame(int32_t track) override;
    void SetStartFrame(int32_t frames) override;
    void SetFirstField(uint32_t serverField) override;
    void Cancel() override;
    std::string GetFailure() const override { return _strFailure; }
    // Closes the file; 0.
    virtual int Stop();

    void SetStallTime(uint32_t ms) override;

    // Wait between two reads of a growing file (500 ms); tests shorten it.
    void SetRetryWaitMs(uint32_t ms) { _nRetryWaitMs = ms; }
    // How long a file short of its footer with no writer seen is watched for growth before it is taken as cut short
    // (three quarters of the receiver's stall time).
    void SetGrowthWaitMs(uint32_t ms) { _nGrowthWaitMs = ms; }
    // Called after each read that found the file short of what was asked, before the next look; tests pace a
    // writer by it.
    void SetOnShortRead(std::function<void()> hook) { _onShortRead = std::move(hook); }
    uint32_t GetEditUnitSize() const { return _nEditUnitSize; }
    uint32_t GetSoundOffset() const { return _nSoundOffset; }
    uint32_t GetUnitsInBuffer() const { return _nUnitsInBuffer; }
    std::optional<uint64_t> GetFilePosition() { return _file.Tell(); }

private:
    bool Refill();
    // Looks for a partition pack where an edit unit of the buffer begins: the essence ends there. Cuts *have to it;
    // true when one was found (a footer: the end; any other: a failure).
    bool EssenceEndsIn(uint64_t* have);
    const uint8_t* CurrentUnit() const;

    platform::File _file;
    std::string _szFileName;
    uint32_t _nEditUnitSize = 0;
    uint32_t _nSoundOffset = 0;
    platform::PageBuffer _pReadBuffer;
    uint32_t _nUnitsInBuffer = 0;
    uint32_t _nPosition = 100;
    int32_t _nVideoSystem = 3;
    int32_t _nRate = 0;
    bool _b24Bit = false;
    platform::PageBuffer _pWorkBuffer;
    uint32_t _nRetryWaitMs = 500;
    uint32_t _nGrowthWaitMs;
    std::function<void()> _onShortRead;
    bool _bEnded = false;      // the essence has ended: nothing more is read
    uint64_t _nUnitsRead = 0;  // whole edit units handed to the buffer since Open
    uint64_t _nFurthest = 0;   // the furthest byte of the file read, and when it moved on
    std::chrono::steady_clock::time_point _lastGrowth;
    std::string _strFailure;  // a read that failed: the file broke off, not ended
    std::atomic<bool> _bCancelled{false};
    platform::Event _cancelEvent{true, false};
};

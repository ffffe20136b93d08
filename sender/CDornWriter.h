#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/CTimeCode.h"
#include "media/ImxFrames.h"
#include "media/Vc3Compressions.h"
#include "sender/DornPictureLayout.h"

// A frame as the sender hands it over: the bytes and their count.
struct DornFrame {
    const uint8_t* pData = nullptr;
    uint32_t nLength = 0;
};

// The sender's writer: a queue of pictures and the operations every output implements. Results: 0 success,
// anything else failure.
class CDornWriter
{
public:
    // The largest IMX frame (50 Mb/s at 25 Hz).
    static constexpr uint32_t kDefaultFrameCapacity = imx::kRates[2].nFrameSize625;
    // No codec frame is larger than the largest Hydrel frame; a frame capacity never grows beyond this.
    static constexpr uint32_t kMaxFrameCapacity = vc3::kLargestFrameSize;

    CDornWriter() = default;
    virtual ~CDornWriter();
    CDornWriter(const CDornWriter&) = delete;
    CDornWriter& operator=(const CDornWriter&) = delete;

    virtual int Open(const char* path, uint8_t pictureCode, int64_t bitrate, int channels, int sampleBits, int one,
                     CTimeCode start, int64_t duration) = 0;
    virtual int Close(bool cancelled);
    // What the target declares of the clip's pictures (the compressor's family and rate, the line standard): its
    // first picture must fit that, and fixes the rest.
    void DeclareLayout(const dorncodec::PictureLayout& declared) { _layout = declared; }
    // Whether the clip's picture of that number fits the clip's layout, which its first own picture fixes; false
    // (logged, the refusal set) when it does not: it must not go into the clip.
    bool FitsLayout(const DornFrame* frame, int64_t number);
    // Queues a copy of the picture, zero-padded to the frame capacity; a picture whose bytes past the capacity are
    // not all zero stuffing is refused (the refusal set), never cut. Throws Qo::Generic::ErrorIF(5) when the
    // buffer cannot be allocated.
    virtual int AddPicture(const DornFrame* frame);
    // A picture the sender made to fill a hole (a black frame): written as AddPicture writes it, but the clip's
    // aspect is never learned from it.
    int AddFiller(const DornFrame* frame);
    // Black frames the writer still holds (waiting for the clip's first picture) become this one.
    virtual void RefillHeldFillers(const DornFrame*) {}
    virtual int AddAudio(int channel, const DornFrame* frame) = 0;
    virtual int AddNULLAudioFrame(int channel, int64_t frameNumber);
    virtual void SetAspectRatio(int code);
    virtual void GetLouthIdMain(std::string& out) const { out.clear(); }
    virtual void GetVarIdMain(std::string& out) const { out.clear(); }
    virtual void GetLouthIdBackup(std::string& out) const { out.clear(); }
    virtual void GetVarIdBackup(std::string& out) const { out.clear(); }

    // The sender's cancel flag, polled by every wait and retry; null (the default) never cancels.
    void SetCancelSignal(const std::atomic<bool>* flag) { _pCancel = flag; }
    bool IsCancelled() const { return _pCancel && _pCancel->load(std::memory_order_relaxed); }

    // Why the writer refused the media it was given (the codec and the road), or empty.
    const std::string& GetRefusal() const { return _szRefusal; }

    size_t GetQueuedPictures() const { return _pictures.size(); }
    uint32_t GetFrameCapacity() const { return _nFrameCapacity; }

protected:
    std::string _szRefusal;

    struct Picture {
        std::unique_ptr<uint8_t[]> pData;
        uint32_t nLength = 0;
        uint32_t nCapacity = 0;
    };

    void DropOldestPicture()
    {
        if (!_pictures.empty())
            _pictures.pop_front();
    }
    // The first IMX frame's sequence header gives the bitrate (30, 40 or 50 Mb/s only) and so the frame size in
    // the rate system (3: 25 Hz, 4: 29.97 Hz); sets both and the frame capacity. Returns the Mb/s, 0 (logged).
    int LearnImxFrame(const DornFrame* frame, int system, int64_t* frameSize, int64_t* bitrate);
    // Bounded by kMaxFrameCapacity.
    void SetFrameCapacity(uint32_t bytes);

    uint32_t _nFrameCapacity = kDefaultFrameCapacity;
    std::deque<Picture> _pictures;
    int _nSourceChannels = 0;
    const std::atomic<bool>* _pCancel = nullptr;
    bool _bFiller = false;  // the picture being added is a filler (AddFiller)

private:
    dorncodec::PictureLayout _layout;
    bool _bLayoutFixed = false;  // the clip's first own picture has fixed _layout
    int64_t _nPicturesAdded = 0;
};

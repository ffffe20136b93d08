#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outside/qo/Generic/MobIF.h"

namespace tessan
{

// An ingest job document as the browser hands it over, and the composition the receiver is opened
// on: the master mob's attributes, duration, trim points, video standard and file list.
class CIngestJob
{
public:
    // Reads the job text ("<?xml>" and bare ampersands accepted); false with a reason in Error().
    bool Parse(const std::string& text);
    bool Load(const std::string& path);
    // The XML document a job text stands for: the declaration "<?xml>" dropped, every bare ampersand escaped.
    static std::string XmlOf(const std::string& text);
    const std::string& Error() const { return _strError; }

    // A value of the job: a child of the root or of "private"; empty when absent.
    std::string Value(const std::string& name) const;
    bool Has(const std::string& name) const;

    // Forces a live (still recording) clip.
    void SetLive(bool live) { _bLive = live; }
    // Whether the clip is still being recorded (--live, the job's KorvoRecording, a server's recording train
    // ".TRN"): the one answer the transfer and the receiver's QO_KORVO_RECORDING share.
    bool IsLive() const;

    // The receiver attributes of the master mob, in the job's order.
    std::vector<Qo::Generic::Attribute> Attributes() const;
    int32_t FramesPerSecond() const { return _nFps; }
    bool DropFrame() const { return _bDrop; }
    int32_t Duration() const { return _nDuration; }
    int32_t TrimIn() const { return _nTrimIn; }
    int32_t TrimOut() const { return _nTrimOut; }
    int32_t VideoStandard() const;
    int32_t AudioTracks() const { return _nAudios; }
    std::vector<int32_t> Tracks() const;
    // The timecode of the first frame taken: the clip's own, also where the job's marks count from its start.
    Qo::Generic::TimeCode StartTimeCode() const;
    // The same label in frames since midnight.
    int64_t StartFrame() const { return _nStartFrame; }
    // Whether the job gives its clip's timecodes (KorvoTCIn, KorvoTCOut), which its marks were checked against; a
    // job without them places its marks by their labels alone.
    bool GivesClipTimecodes() const { return _bClipTimecodes; }
    // The clip's length in fields as it was described, when the job names it whole: untrimmed, its marks the labels
    // of its timecodes. None for a job that names a part of its clip, or gives no timecodes.
    std::optional<int64_t> DescribedWholeClipFields() const { return _nDescribedFields; }
    // Takes the job's pictures from the source's picture first on (counted from its first stored one): the receiver
    // is handed the range as a trimmed clip.
    void StartAt(int64_t first);
    // Takes the job's pictures up to the source's picture end (one past the last, counted as StartAt's), its first
    // kept: what a recording cut short declares, which it is counted against.
    void EndAt(int64_t end);
    // The compressor name of the job's pictures ("Mirel::MPEG2::50", "Mirel::DVCPRO::50", ...).
    std::string VideoCompression() const;
    // The name shown for the clip.
    std::string ClipName() const;

    // The composition as a container document; empty with a reason in Error() on failure.
    std::string MakeComposition();

private:
    bool Fail(const std::string& reason);
    bool Check();

    struct Item {
        std::string name;
        std::string value;
    };
    std::vector<Item> _items;
    std::string _strError;
    bool _bLive = false;
    int32_t _nFps = 25;
    bool _bDrop = false;
    int32_t _nAudios = 0;
    int32_t _nDuration = 0;
    int32_t _nTrimIn = 0;
    int32_t _nTrimOut = 0;
    int64_t _nStartFrame = 0;  // frames since midnight
    bool _bClipTimecodes = false;
    std::optional<int64_t> _nDescribedFields;
    bool _bStartedAt = false;
    int64_t _nReceiverField = 0;  // the first field the receiver is handed
};

}  // namespace tessan

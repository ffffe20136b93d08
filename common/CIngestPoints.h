#pragma once

#include <cstdint>
#include <string>

// What the points of an ingest job mean: the one reading of them, for the local clip file, the TCP block stream and
// the server clip alike. The browser writes its jobs from it and the transfer service reads them with it, so the
// pictures, every sound track, the count and the start timecode always agree.
//
// | job value                    | what it fixes                                                                     |
// |------------------------------|-----------------------------------------------------------------------------------|
// | `KorvoTCIn`                  | the timecode of the media's first field (fields since midnight): the start label   |
// | `KorvoTCOut`                 | one past the media's last field: the clip's length is TCOut - TCIn, over midnight  |
// | `KorvoClipIn`/`KorvoClipOut` | the short points, fields from the media's first; -1 for none                       |
// | `TrimClip`                   | 1 with both short points: the short points are taken; otherwise the whole clip     |
// | `TrimGuardBand`              | with the short points taken: so many fields more on each side, within the clip     |
// | `markin`/`markout`           | untrimmed: the count (markout - markin, over midnight), which must fit the clip;   |
// |                              | the start label only for a job without `KorvoTCIn`                                 |
// | `KorvoRixFstFld`             | the source's own number of the first field of the first frame taken: the receiver  |
// |                              | starts there (0: at the media's start, moved by the first frame taken)             |
//
// Fields taken become frames one way everywhere: every frame that holds a field taken comes whole, pictures and
// every sound track alike. The first frame is the frame of the in field, the last the frame of the field before
// the out point; the start timecode is the label of the first frame taken (`KorvoTCIn` moved by it). The browser
// writes the marks as the labels of the first frame taken and of the frame after the last, and `KorvoRixFstFld` as
// the first field of the first frame taken. A job whose short points leave the clip, or whose marks count more
// frames than the clip holds, is refused with a text naming the points.
class CIngestPoints
{
public:
    // The rate: frames per second as labelled (25, 30, 50, 60), drop-frame labels, fields per frame.
    CIngestPoints(uint32_t framesPerSecond, bool dropFrame, uint32_t fieldsPerFrame);

    // The job's values; -1 where the job has none.
    int64_t _nTcIn = -1;
    int64_t _nTcOut = -1;
    int64_t _nClipIn = -1;
    int64_t _nClipOut = -1;
    bool _bTrim = false;
    int64_t _nGuardBand = 0;
    int64_t _nMarkIn = -1;  // frames since midnight
    int64_t _nMarkOut = -1;

    // The clip's whole length in fields, when the job gives its timecodes.
    int64_t ClipFields() const;
    // Works out the frames taken; false with the reason when the points do not fit the clip. The browser reads its
    // clip's points without marks, then writes the marks it gives.
    bool Read(std::string* error);

    // After Read: the first frame taken, counted from the media's first field; the count; the start
    // timecode in frames since midnight; the fields from the media's first to the first frame taken.
    int64_t FirstFrame() const { return _nFirstFrame; }
    int64_t Count() const { return _nCount; }
    int64_t StartFrame() const { return _nStartFrame; }
    int64_t FirstFieldOffset() const { return _nFirstFrame * _nFieldsPerFrame; }
    // The fields since midnight of the start label and of the label after the last frame (the marks' fields).
    int64_t MarkInField() const;
    int64_t MarkOutField() const;

    int64_t FramesPerDay() const;
    int64_t FieldsPerDay() const { return FramesPerDay() * _nFieldsPerFrame; }
    // Frames since midnight of a label "hh:mm:ss:ff" (";" or "." before the frames too); -1 for no label of the rate.
    int64_t FramesOfLabel(const std::string& text) const;
    // The label of frames since midnight (wrapped to the day).
    void LabelOfFrames(int64_t frames, int32_t* hours, int32_t* minutes, int32_t* seconds, int32_t* rest) const;
    std::string LabelText(int64_t frames) const;

private:
    int64_t Wrap(int64_t value, int64_t period) const;

    uint32_t _nFps;
    bool _bDrop;
    uint32_t _nFieldsPerFrame;
    int64_t _nFirstFrame = 0;
    int64_t _nCount = 0;
    int64_t _nStartFrame = 0;
};

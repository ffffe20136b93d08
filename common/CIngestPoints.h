#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the points of an ingest job mean: the one reading of the texts the browser writes, for the local clip file,
// the TCP block stream and the server clip alike. The transfer service reads its jobs with it and the browser checks
// its own before it asks, so the pictures, every sound track, the count and the start label always agree. What each
// job value holds, how the first and last pictures, the count and the label follow from them, and what is refused:
// docs/ingest-job.md, "Its points".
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
    int64_t _nMarkIn = -1;  // frames since midnight of the labels
    int64_t _nMarkOut = -1;
    int64_t _nFirstField = 0;              // KorvoRixFstFld, 0 for none
    std::optional<int64_t> _nOffsetTc;     // Rix_Offset_TC, when the job carries it
    std::optional<int64_t> _nStoredFirst;  // a local clip's Rix_IN: its first stored field, when the job carries it
    bool _bServerMarks = false;            // a server clip's job: trimmed marks are labels of its timecodes

    // The clip's whole length in fields, when the job gives its timecodes.
    int64_t ClipFields() const;
    // Works out the pictures taken; false with the reason when the points do not fit the clip or each other.
    bool Read(std::string* error);

    // After Read: the first picture taken, counted from the media's first stored field; the count; the start label
    // in frames since midnight; the first field to hand the receiver (the job's, moved back by the guard band; 0
    // for none).
    int64_t FirstFrame() const { return _nFirstFrame; }
    int64_t Count() const { return _nCount; }
    int64_t StartFrame() const { return _nStartFrame; }
    int64_t ReceiverFirstField() const { return _nReceiverField; }

    int64_t FramesPerDay() const;
    int64_t FieldsPerDay() const { return FramesPerDay() * _nFieldsPerFrame; }
    // The label (frames since midnight) of a field count, as the timecode texts of the job print it.
    int64_t LabelOfField(int64_t fields) const;
    // Frames since midnight of a label "hh:mm:ss:ff" (";" or "." before the frames too); -1 for no label of the rate.
    int64_t FramesOfLabel(const std::string& text) const;
    // The label of frames since midnight (wrapped to the day).
    void LabelOfFrames(int64_t frames, int32_t* hours, int32_t* minutes, int32_t* seconds, int32_t* rest) const;
    std::string LabelText(int64_t frames) const;

private:
    int64_t Wrap(int64_t value, int64_t period) const;
    bool MarksAre(int64_t in, int64_t out) const;

    uint32_t _nFps;
    bool _bDrop;
    uint32_t _nFieldsPerFrame;
    int64_t _nFirstFrame = 0;
    int64_t _nCount = 0;
    int64_t _nStartFrame = 0;
    int64_t _nReceiverField = 0;
};

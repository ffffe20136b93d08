#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the points of an ingest job mean: the one reading of the texts the browser writes, for the local clip file,
// the TCP block stream and the server clip alike. The transfer service reads its jobs with it and the browser checks
// its own before it asks, so the pictures, every sound track, the count and the start label always agree.
//
// | job value                    | as the browser writes it                                                  |
// |------------------------------|---------------------------------------------------------------------------|
// | `KorvoTCIn`, `KorvoTCOut`    | the timecodes (fields since midnight) of the media's first field and of   |
// |                              | one past its last                                                         |
// | `KorvoClipIn`/`KorvoClipOut` | the short points, fields from the media's first; -1 for none              |
// | `TrimClip`                   | the operator's Trim Clip: with both short points, they are taken          |
// | `TrimGuardBand`              | trimmed: so many fields more on each side, within the clip                |
// | `markin`/`markout`           | untrimmed: the labels of `KorvoTCIn` and `KorvoTCOut`; trimmed, local     |
// |                              | clip: the short points taken as field counts; trimmed, server clip: the   |
// |                              | labels of the short points                                                |
// | `KorvoRixFstFld`             | the source's own number of the first field to transfer: the clip's first  |
// |                              | indexed field, or the short in when trimmed; a local clip moves an odd    |
// |                              | one up a field in the two-field systems                                   |
// | `Rix_Offset_TC`              | (metadata) the source's field number plus it gives the timecode: the      |
// |                              | media's first field is `KorvoTCIn` - `Rix_Offset_TC`                      |
// | `Rix_IN`                     | (metadata, local clip) its first stored field: the media's first field    |
// |                              | read on a frame's first may lie a field after it                          |
//
// The reading:
// - First picture: the stored picture that holds the field `KorvoRixFstFld` names (moved back by the guard band
//   when trimmed, not before the clip's first stored field), pictures counted from that first stored field. A job
//   without a first field (0) starts at the media's start, or at the picture of the short in when trimmed.
// - Last picture: the one that holds the field before the out point (the clip's end, or the short out widened by
//   the guard band). Every picture in between comes whole, with every sound sample of its fields.
// - Count: the pictures from the first to the last. Label: the timecode of the first picture's first field.
// - Refused, with a text naming the points: marks that are not the texts of the points above, short points that
//   leave the clip or do not follow each other, a first field outside the clip or away from the points.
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

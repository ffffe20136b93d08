#include "common/CIngestPoints.h"

#include <algorithm>
#include <cstdio>

namespace
{

std::string Number(int64_t value)
{
    return std::to_string(value);
}

}  // namespace

CIngestPoints::CIngestPoints(uint32_t framesPerSecond, bool dropFrame, uint32_t fieldsPerFrame)
    : _nFps(std::max(framesPerSecond, 1u)), _bDrop(dropFrame), _nFieldsPerFrame(std::max(fieldsPerFrame, 1u))
{
}

int64_t CIngestPoints::Wrap(int64_t value, int64_t period) const
{
    const int64_t rest = value % period;
    return rest < 0 ? rest + period : rest;
}

int64_t CIngestPoints::FramesPerDay() const
{
    const int64_t frames = int64_t{_nFps} * 86400;
    // Drop-frame labels skip the first numbers of each minute but every tenth.
    return _bDrop ? frames - int64_t{_nFps / 15} * (1440 - 144) : frames;
}

int64_t CIngestPoints::ClipFields() const
{
    if (_nTcIn < 0 || _nTcOut < 0)
        return -1;
    return Wrap(_nTcOut - _nTcIn, FieldsPerDay());
}

int64_t CIngestPoints::LabelOfField(int64_t fields) const
{
    return Wrap(fields, FieldsPerDay()) / _nFieldsPerFrame;
}

bool CIngestPoints::MarksAre(int64_t in, int64_t out) const
{
    return _nMarkIn == LabelOfField(in) && _nMarkOut == LabelOfField(out);
}

bool CIngestPoints::Read(std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const int64_t perFrame = _nFieldsPerFrame;
    const bool marks = _nMarkIn >= 0 && _nMarkOut >= 0;
    const bool clip = _nTcIn >= 0 && _nTcOut >= 0;
    const int64_t length = clip ? ClipFields() : -1;
    const bool trimmed = _bTrim && (_nClipIn != -1 || _nClipOut != -1);
    const int64_t band = trimmed ? std::max<int64_t>(_nGuardBand, 0) : 0;
    const std::string shortText = "KorvoClipIn " + Number(_nClipIn) + " and KorvoClipOut " + Number(_nClipOut);
    const std::string clipText = "the clip's " + Number(length) + " fields (KorvoTCIn " + Number(_nTcIn) +
                                 ", KorvoTCOut " + Number(_nTcOut) + ")";
    const std::string marksText = "markin " + LabelText(_nMarkIn) + " and markout " + LabelText(_nMarkOut);
    if (clip && length == 0)
        return fail("KorvoTCOut " + Number(_nTcOut) + " gives no field after KorvoTCIn " + Number(_nTcIn));

    // Stored pictures begin at the clip's first stored field, which may lie a field before the media's first as
    // its timecodes give it (a clip beginning on a frame's second field is read from the frame's first).
    int64_t mediaFirst = -1;
    int64_t shift = 0;
    if (clip && _nOffsetTc) {
        mediaFirst = static_cast<uint32_t>(_nTcIn - *_nOffsetTc);
        if (_nStoredFirst) {
            const int64_t before = static_cast<int32_t>(static_cast<uint32_t>(mediaFirst - *_nStoredFirst));
            if (before > 0 && before < perFrame)
                shift = before;
        }
    }
    // The fields asked for, from the media's first.
    int64_t in = 0;
    int64_t out = 0;
    if (trimmed) {
        if (_nClipIn < 0 || _nClipOut < 0)
            return fail(shortText + ": a short point lies before the clip");
        if (_nClipOut <= _nClipIn)
            return fail("KorvoClipOut " + Number(_nClipOut) + " does not lie after KorvoClipIn " + Number(_nClipIn));
        if (clip && _nClipOut > length + shift)
            return fail(shortText + " do not lie within " + clipText);
        if (marks && clip &&
            !(_bServerMarks ? MarksAre(_nTcIn + _nClipIn, _nTcIn + _nClipOut) : MarksAre(_nClipIn, _nClipOut)))
            return fail(marksText + " are not the short points' timecodes " +
                        LabelText(_bServerMarks ? LabelOfField(_nTcIn + _nClipIn) : LabelOfField(_nClipIn)) + " and " +
                        LabelText(_bServerMarks ? LabelOfField(_nTcIn + _nClipOut) : LabelOfField(_nClipOut)) + " (" +
                        shortText + ")");
        in = _nClipIn;
        out = clip ? std::min(_nClipOut + band, length + shift) : _nClipOut + band;
    } else if (clip) {
        if (marks && !MarksAre(_nTcIn, _nTcOut))
            return fail(marksText + " are not the clip's timecodes " + LabelText(LabelOfField(_nTcIn)) + " and " +
                        LabelText(LabelOfField(_nTcOut)) + " (KorvoTCIn " + Number(_nTcIn) + ", KorvoTCOut " +
                        Number(_nTcOut) + ")");
        out = length;
    } else if (marks) {
        // A job without the clip's timecodes: the marks alone give the count and the label.
        out = Wrap(_nMarkOut - _nMarkIn, FramesPerDay()) * perFrame;
    }
    if (out <= in)
        return fail(marksText + " ask no frame");

    // The first field taken, from the media's first: the job's first field where the job tells the media's first
    // in the same numbering, else the range's start.
    int64_t first = in;
    if (_nFirstField != 0 && mediaFirst >= 0) {
        first = static_cast<int32_t>(static_cast<uint32_t>(_nFirstField - mediaFirst));
        // Untrimmed, the first field lies in the first picture; trimmed, it is the short in or, moved up to a
        // frame's first field, the field after it.
        const bool near = first >= in && first < in + (trimmed ? std::min<int64_t>(perFrame, 2) : perFrame);
        if (first < 0 || first >= length || !near)
            return fail("KorvoRixFstFld " + Number(_nFirstField) +
                        " is not the first field asked: the media begins at field " + Number(mediaFirst) +
                        " (KorvoTCIn " + Number(_nTcIn) + " - Rix_Offset_TC " + Number(*_nOffsetTc) +
                        "), the range at its field " + Number(in));
    }
    const int64_t moved = std::min(first + shift, band);
    _nReceiverField = _nFirstField != 0 ? _nFirstField - moved : 0;
    // Pictures from the clip's first stored field.
    _nFirstFrame = (first + shift - moved) / perFrame;
    _nCount = (out + shift + perFrame - 1) / perFrame - _nFirstFrame;
    if (_nCount <= 0)
        return fail(marksText + " ask no frame");
    // The label of the first picture taken: the timecode of its first field; without the clip's, the mark in.
    if (clip)
        _nStartFrame = LabelOfField(_nTcIn - shift + _nFirstFrame * perFrame);
    else
        _nStartFrame = Wrap(std::max<int64_t>(_nMarkIn, 0) + _nFirstFrame - in / perFrame, FramesPerDay());
    return true;
}

int64_t CIngestPoints::FramesOfLabel(const std::string& text) const
{
    int h = 0, m = 0, s = 0, f = 0;
    char sep = 0, tail = 0;
    if (std::sscanf(text.c_str(), "%2d:%2d:%2d%c%3d%c", &h, &m, &s, &sep, &f, &tail) != 5 ||
        (sep != ':' && sep != ';' && sep != '.'))
        return -1;
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 || f < 0 || f >= static_cast<int>(_nFps))
        return -1;
    int64_t frames = ((int64_t{h} * 60 + m) * 60 + s) * _nFps + f;
    if (_bDrop) {
        const int64_t dropPerMinute = _nFps / 15;
        const int64_t minutes = int64_t{h} * 60 + m;
        frames -= dropPerMinute * (minutes - minutes / 10);
    }
    return frames;
}

void CIngestPoints::LabelOfFrames(int64_t frames, int32_t* hours, int32_t* minutes, int32_t* seconds,
                                  int32_t* rest) const
{
    frames = Wrap(frames, FramesPerDay());
    if (_bDrop) {
        // Back to labels: every minute but each tenth skips its first labels.
        const int64_t dropPerMinute = _nFps / 15;
        const int64_t perMinute = int64_t{_nFps} * 60 - dropPerMinute;
        const int64_t perTenMinutes = int64_t{_nFps} * 600 - 9 * dropPerMinute;
        const int64_t tens = frames / perTenMinutes;
        const int64_t within = frames % perTenMinutes;
        frames += 9 * dropPerMinute * tens +
                  (within >= dropPerMinute ? dropPerMinute * ((within - dropPerMinute) / perMinute) : 0);
    }
    const int64_t secondsOfDay = frames / _nFps;
    *hours = static_cast<int32_t>(secondsOfDay / 3600);
    *minutes = static_cast<int32_t>(secondsOfDay / 60 % 60);
    *seconds = static_cast<int32_t>(secondsOfDay % 60);
    *rest = static_cast<int32_t>(frames % _nFps);
}

std::string CIngestPoints::LabelText(int64_t frames) const
{
    if (frames < 0)
        return "(none)";
    int32_t h = 0, m = 0, s = 0, f = 0;
    LabelOfFrames(frames, &h, &m, &s, &f);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", static_cast<int>(h), static_cast<int>(m),
                  static_cast<int>(s), _bDrop ? ';' : ':', static_cast<int>(f));
    return text;
}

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

bool CIngestPoints::Read(std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const int64_t perFrame = _nFieldsPerFrame;
    const bool marks = _nMarkIn >= 0 && _nMarkOut >= 0;
    const bool shortPoints = _bTrim && _nClipIn >= 0 && _nClipOut >= 0;
    if (shortPoints && _nClipOut <= _nClipIn)
        return fail("KorvoClipOut " + Number(_nClipOut) + " does not lie after KorvoClipIn " + Number(_nClipIn));
    const bool clip = _nTcIn >= 0 && _nTcOut >= 0;
    const int64_t length = clip ? ClipFields() : -1;
    // A clip without fields is described as such; a job that asks frames of it is refused.
    if (clip && length == 0 && (marks || shortPoints))
        return fail("KorvoTCOut " + Number(_nTcOut) + " gives no field after KorvoTCIn " + Number(_nTcIn));
    int64_t first = 0;
    int64_t end = 0;
    if (shortPoints) {
        int64_t in = _nClipIn;
        int64_t out = _nClipOut;
        const int64_t band = std::max<int64_t>(_nGuardBand, 0);
        in = std::max<int64_t>(in - band, 0);
        out += band;
        if (clip) {
            if (_nClipOut > length)
                return fail("KorvoClipIn " + Number(_nClipIn) + " and KorvoClipOut " + Number(_nClipOut) +
                            " do not lie within the clip's " + Number(length) + " fields (KorvoTCIn " + Number(_nTcIn) +
                            ", KorvoTCOut " + Number(_nTcOut) + ")");
            out = std::min(out, length);
        }
        first = in / perFrame;
        end = (out + perFrame - 1) / perFrame;
    } else if (marks) {
        end = Wrap(_nMarkOut - _nMarkIn, FramesPerDay());
        const int64_t frames = clip ? (length + perFrame - 1) / perFrame : end;
        if (end > frames)
            return fail("markin " + LabelText(_nMarkIn) + " and markout " + LabelText(_nMarkOut) + " count " +
                        Number(end) + " frames, more than the clip's " + Number(frames) + " (KorvoTCIn " +
                        Number(_nTcIn) + ", KorvoTCOut " + Number(_nTcOut) + ")");
    } else if (clip) {
        end = (length + perFrame - 1) / perFrame;
    }
    _nFirstFrame = first;
    _nCount = end - first;
    if (_nCount <= 0 && (marks || shortPoints || !clip))
        return fail("markout " + LabelText(_nMarkOut) + " does not lie after markin " + LabelText(_nMarkIn));
    // The label of the first frame taken: the media's own timecode moved by it; without it, the mark in.
    if (_nTcIn >= 0)
        _nStartFrame = Wrap((Wrap(_nTcIn, FieldsPerDay()) + first * perFrame) / perFrame, FramesPerDay());
    else
        _nStartFrame = _nMarkIn;
    return true;
}

int64_t CIngestPoints::MarkInField() const
{
    return _nStartFrame * _nFieldsPerFrame;
}

int64_t CIngestPoints::MarkOutField() const
{
    return Wrap(_nStartFrame + _nCount, FramesPerDay()) * _nFieldsPerFrame;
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

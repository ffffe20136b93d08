#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/Event.h"

// The progress dialog as the transfer loop sees it: a caption, a bar from 0 to 100 and the cancel signal (an
// auto-reset event, so presses within one poll cycle count once).
class ITransferProgress
{
public:
    virtual ~ITransferProgress() = default;
    virtual void SetCaption(const std::string& caption) = 0;
    virtual void SetProgress(int percent) = 0;
    // A recording followed without a length it declares (or past it): the box shows that it follows a recording and
    // the frames that came, not a bar of a whole; SetProgress shows the bar again.
    virtual void SetFollowing(int64_t /*framesCame*/) {}
    // Signalled by the Cancel button.
    platform::Event& CancelEvent() { return _cancel; }
    void Cancel()
    {
        _bCancelled = true;
        _cancel.Set();
    }
    // Stays set once a cancel came: a wait on a server before the request (the clip's description) ends on it.
    const std::atomic<bool>& CancelFlag() const { return _bCancelled; }

private:
    platform::Event _cancel{false, false};
    std::atomic<bool> _bCancelled{false};
};

#pragma once
// What the browser's logic tests share: a message sink that keeps every message, a progress dialog that keeps what
// it was shown, the request library stand-in driven by a script, and the job the browser writes for a server clip.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "browser/CValdrinViewCore.h"
#include "browser/IMessageSink.h"
#include "browser/ITransferProgress.h"
#include "tests/support/TestEnv.h"

namespace browsertest
{

struct Message {
    std::string text;
    std::string caption;
    MessageIcon icon;
    bool operator==(const Message&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Message& m)
{
    return out << "[" << m.text << "|" << m.caption << "|" << static_cast<int>(m.icon) << "]";
}

class CapturingSink : public IMessageSink
{
public:
    void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override
    {
        std::lock_guard lock(_mx);
        _messages.push_back({text, caption, icon});
    }
    std::vector<Message> Messages() const
    {
        std::lock_guard lock(_mx);
        return _messages;
    }

private:
    mutable std::mutex _mx;
    std::vector<Message> _messages;
};

class RecordingProgress : public ITransferProgress
{
public:
    void SetCaption(const std::string& caption) override
    {
        std::lock_guard lock(_mx);
        _captions.push_back(caption);
        // The request is out once the box says the transfer runs.
        for (; caption == "Transfer Running ..." && _nPressesWhenRunning > 0; --_nPressesWhenRunning)
            Cancel();
    }
    // Cancel is pressed this many times as soon as the transfer runs.
    void CancelWhenRunning(int presses)
    {
        std::lock_guard lock(_mx);
        _nPressesWhenRunning = presses;
    }
    void SetProgress(int percent) override
    {
        std::lock_guard lock(_mx);
        _progress.push_back(percent);
        Show(std::to_string(percent) + "%");
    }
    void SetFollowing(int64_t framesCame) override
    {
        std::lock_guard lock(_mx);
        Show("following a recording: " + std::to_string(framesCame) + " frames came");
    }
    // Called, under the progress's lock, with each thing the box is shown as it is shown ("55%", "following a
    // recording: 180 frames came").
    void OnShown(std::function<void(const std::string&)> hook)
    {
        std::lock_guard lock(_mx);
        _onShown = std::move(hook);
    }
    // What the box showed, in turn.
    std::vector<std::string> Shown() const
    {
        std::lock_guard lock(_mx);
        return _shown;
    }
    std::vector<std::string> Captions() const
    {
        std::lock_guard lock(_mx);
        return _captions;
    }
    std::vector<int> Progress() const
    {
        std::lock_guard lock(_mx);
        return _progress;
    }

private:
    mutable std::mutex _mx;
    std::vector<std::string> _captions;
    void Show(const std::string& shown)
    {
        _shown.push_back(shown);
        if (_onShown)
            _onShown(shown);
    }

    std::vector<int> _progress;
    std::vector<std::string> _shown;
    std::function<void(const std::string&)> _onShown;
    int _nPressesWhenRunning = 0;
};

inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Points the request library at a script and a fresh journal.
class ScriptedAmbrel
{
public:
    explicit ScriptedAmbrel(const std::string& name)
        : _script(testsupport::TestRoot() / (name + ".script")), _journal(testsupport::TestRoot() / (name + ".journal"))
    {
        std::filesystem::remove(_journal);
        setenv("AMBREL_BACKEND", "script", 1);
        setenv("AMBREL_SCRIPT", _script.c_str(), 1);
        setenv("AMBREL_JOURNAL", _journal.c_str(), 1);
    }
    ~ScriptedAmbrel()
    {
        unsetenv("AMBREL_BACKEND");
        unsetenv("AMBREL_SCRIPT");
        unsetenv("AMBREL_JOURNAL");
    }
    void Script(const std::string& text) const { std::ofstream(_script) << text; }
    std::vector<std::string> Journal() const { return ReadLines(_journal); }

private:
    std::filesystem::path _script;
    std::filesystem::path _journal;
};

// A browser's view set to list a folder ("/clips/", "/") of the server on this loopback port, as a user sets it; a
// clip table it cannot read yet is asked again at once.
inline void BrowseServer(CValdrinViewCore& view, const std::string& folder, uint16_t port)
{
    ValdrinTimings timings;
    timings.nTableRetryMs = 1;
    timings.nFtpControlMs = 2000;
    view.SetTimings(timings);
    CValdrinSettings& s = view.Settings();
    s._szCurrentFolder = folder;
    s._szRixAddress = "127.0.0.1";
    s._szRixPort = std::to_string(port);
    s._bUseRix = true;
}

// The ingest job the browser writes for a server clip (its name without the extension) in a folder of the server on
// this loopback port, as a user drags it; empty when the browser cannot describe it.
inline std::string ServerClipJob(IMessageSink& sink, const std::filesystem::path& copyPath, const std::string& folder,
                                 uint16_t port, const std::string& clip, bool audio24)
{
    CValdrinViewCore view(sink);
    view.SetFixedCopyPath(copyPath.string());
    BrowseServer(view, folder, port);
    view.Settings()._b24BitsAudio = audio24;
    view.Settings()._bTardix = false;
    std::string job;
    return view.GetFTPInfos(clip, job) == 0 ? job : std::string();
}

}  // namespace browsertest

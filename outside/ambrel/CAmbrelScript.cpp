/*
 * Reads a scripted transfer from a text file and plays it back, one poll at a time. Load turns
 * each "status" and "cancel" line into a list of ScriptStep through ParseStep and keeps the
 * "request" and "text" settings. CScriptedTransfer then moves one step along its list on each
 * Status call and holds on the last step. Its first Cancel switches it to the start of the cancel
 * list. One mutex guards the position, the cancel flag and the last step taken, which Recording
 * reports.
 */
#include "outside/ambrel/CAmbrelScript.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ambrel
{

std::optional<ScriptStep> AmbrelScript::ParseStep(const std::string& word)
{
    if (word == "unavailable")
        return ScriptStep{kStatusUnavailable, 0};
    if (word == "complete")
        return ScriptStep{kStatusComplete, 100};
    if (word == "cancelled")
        return ScriptStep{kStatusCancelled, 0};
    if (word == "error")
        return ScriptStep{kStatusError, 0};
    if (word.rfind("rec:", 0) == 0) {
        // The progress a peer reads from the status alone: the whole percent of the declared length reached.
        ScriptStep step{0, 0, true};
        char* end = nullptr;
        step.nFramesCame = std::strtoll(word.c_str() + 4, &end, 10);
        if (end == word.c_str() + 4 || step.nFramesCame < 0)
            return std::nullopt;
        if (*end == '/') {
            const char* declared = end + 1;
            step.nFramesDeclared = std::strtoll(declared, &end, 10);
            if (end == declared || step.nFramesDeclared < 0)
                return std::nullopt;
        }
        if (*end)
            return std::nullopt;
        // Example: rec:21/50 gives 21*100/50 = 42 by integer division. rec:60/50 and rec:5
        // (declared 0) both leave the progress at 0.
        if (step.nFramesCame <= step.nFramesDeclared && step.nFramesDeclared > 0)
            step.dProgress = static_cast<double>(step.nFramesCame * 100 / step.nFramesDeclared);
        return step;
    }
    if (word.rfind("run:", 0) == 0) {
        char* end = nullptr;
        const double percent = std::strtod(word.c_str() + 4, &end);
        if (end == word.c_str() + 4 || *end)
            return std::nullopt;
        // The percent is kept as written, with no range check: run:42.5 gives status 0 with
        // progress 42.5.
        return ScriptStep{0, percent};
    }
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal. The cast through uint32_t keeps
    // the low 32 bits, so 0x80000002 gives the same negative value as kStatusComplete.
    const long long value = std::strtoll(word.c_str(), &end, 0);
    if (word.empty() || *end)
        return std::nullopt;
    return ScriptStep{static_cast<int32_t>(static_cast<uint32_t>(value)), 0};
}

std::optional<AmbrelScript> AmbrelScript::Load(const std::string& path, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        if (error)
            *error = "cannot read " + path;
        return std::nullopt;
    }
    AmbrelScript script;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // A '#' ends the line wherever it stands, even inside a text value.
        if (size_t hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::string key;
        if (!(words >> key))
            continue;
        auto fail = [&] {
            if (error)
                *error = path + ":" + std::to_string(number) + ": not understood";
            return std::nullopt;
        };
        if (key == "request") {
            int handle = 1;
            int32_t code = 0;
            // Both numbers must be present. A missing or non-numeric one fails the whole load, and
            // any nonzero handle counts as given.
            if (!(words >> handle >> code))
                return fail();
            script.bGiveHandle = handle != 0;
            script.nError = code;
            continue;
        }
        if (key == "text") {
            // Skips the blanks after the key and keeps the rest of the line. A later text line
            // replaces an earlier one.
            std::getline(words >> std::ws, script.strText);
            continue;
        }
        if (key != "status" && key != "cancel")
            return fail();
        std::vector<ScriptStep> steps;
        std::string word;
        while (words >> word) {
            auto step = ParseStep(word);
            if (!step)
                return fail();
            steps.push_back(*step);
        }
        if (steps.empty())
            return fail();
        (key == "status" ? script.vStatus : script.vAfterCancel) = std::move(steps);
    }
    return script;
}

int32_t CScriptedTransfer::Status(double* progress)
{
    std::lock_guard lock(_mx);
    const std::vector<ScriptStep>& steps =
        _bCancelled && !_script.vAfterCancel.empty() ? _script.vAfterCancel : _script.vStatus;
    // Past the end the last step repeats. For "status run:10 complete", the polls give 10, then
    // complete on every later poll.
    const ScriptStep& step = steps[std::min(_nNext, steps.size() - 1)];
    ++_nNext;
    // Kept for Recording, which reports the step of the latest poll. Before the first poll it
    // reports the defaults: not recording, 0 frames.
    _last = step;
    if (progress)
        *progress = step.dProgress;
    return step.nStatus;
}

bool CScriptedTransfer::Recording(int64_t* framesCame, int64_t* framesDeclared)
{
    std::lock_guard lock(_mx);
    if (framesCame)
        *framesCame = _last.nFramesCame;
    if (framesDeclared)
        *framesDeclared = _last.nFramesDeclared;
    return _last.bRecording;
}

int32_t CScriptedTransfer::Cancel()
{
    std::lock_guard lock(_mx);
    // Only the first cancel, and only when there is a cancel list, restarts polling at that list's
    // first step. Every call returns 0.
    if (!_bCancelled && !_script.vAfterCancel.empty()) {
        _bCancelled = true;
        _nNext = 0;
    }
    return 0;
}

}  // namespace ambrel

// Stand-in for the shared-file service library (Plumet): a list of entries (servers, the "entries"
// setting, comma-separated), path translation by prefix ("translate.<server>" gives the folder a
// "\\server\..." path maps to) and file records ("attributes.<path>"). Every call is journalled;
// tests steer it through PlumetControl.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "outside/plumet/interface/PlumetMainObject.h"
#include "outside/tessanapi/StandInJournal.h"

// C linkage and default visibility, so a loader can find these functions by their plain names.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
using standin::Arg;

// A function-local static, so every call and PlumetControl share one journal, created on first
// use.
standin::Journal& TheJournal()
{
    static standin::Journal journal;
    return journal;
}

void Note(const std::string& line)
{
    TheJournal().Add(line);
}

// Re-read from the "entries" setting on each call. "a,,b" gives three entries, the middle one
// empty; "a," gives one; an empty setting gives none.
std::vector<std::string> Entries()
{
    std::vector<std::string> entries;
    std::istringstream list(TheJournal().Get("entries"));
    std::string entry;
    while (std::getline(list, entry, ','))
        entries.push_back(entry);
    return entries;
}

class StandInMain : public PlumetMainObject
{
public:
    virtual ~StandInMain() = default;

    bool TranslatePath(const char* path, char* out, int outSize) override
    {
        // The call is journalled before any check, so rejected calls appear in the journal as
        // well.
        Note("TranslatePath(" + Arg(path) + "|" + std::to_string(outSize) + ")");
        std::string p = Arg(path);
        // Only a "\\server..." path with at least one character after the two backslashes is
        // translated.
        if (p.size() < 3 || p.compare(0, 2, "\\\\") != 0)
            return false;
        size_t end = p.find('\\', 2);
        std::string server = p.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        std::string key = "translate." + server;
        if (!TheJournal().Has(key))
            return false;
        std::string rest = end == std::string::npos ? std::string() : p.substr(end);
        for (char& c : rest) {
            if (c == '\\')
                c = '/';
        }
        // Example: with translate.srv set to "/mnt/srv", "\\srv\clips\a.mxf" becomes
        // "/mnt/srv/clips/a.mxf". A bare "\\srv" maps to the folder itself.
        std::string translated = TheJournal().Get(key) + rest;
        // outSize must exceed the length to leave room for the terminating zero. A result that
        // does not fit writes nothing and returns false.
        if (!out || outSize <= static_cast<int>(translated.size()))
            return false;
        std::memcpy(out, translated.c_str(), translated.size() + 1);
        return true;
    }
    int Unused1() override { return 0; }
    bool SelectPath(const char* path) override
    {
        Note("SelectPath(" + Arg(path) + ")");
        // Stored even when path is null; FileRecord then looks up the attributes of this path.
        _selected = Arg(path);
        return path != nullptr;
    }
    int Unused3() override { return 0; }
    int Unused4() override { return 0; }
    int Unused5() override { return 0; }
    int Unused6() override { return 0; }
    int Unused7() override { return 0; }
    int Unused8() override { return 0; }
    int EntryCount() override
    {
        Note("EntryCount");
        // Counts the same list that Entry indexes, read from the setting at the time of the call.
        return static_cast<int>(Entries().size());
    }
    int Unused10() override { return 0; }
    int Unused11() override { return 0; }
    int Unused12() override { return 0; }
    int Unused13() override { return 0; }
    int Unused14() override { return 0; }
    int Unused15() override { return 0; }
    int Unused16() override { return 0; }
    int Unused17() override { return 0; }
    int Unused18() override { return 0; }
    int Unused19() override { return 0; }
    int Unused20() override { return 0; }
    bool FileRecord(PlumetFileRecord* record) override
    {
        Note("FileRecord(" + _selected + ")");
        // Answers only for the path most recently given to SelectPath, and only when
        // "attributes.<that path>" is set.
        std::string key = "attributes." + _selected;
        if (!record || !TheJournal().Has(key))
            return false;
        std::memset(record, 0, sizeof *record);
        std::snprintf(record->name, sizeof record->name, "%s", _selected.c_str());
        // Base 0 reads the setting as decimal, 0x hexadecimal or leading-0 octal; the name above
        // is cut to fit the record.
        record->attributes = static_cast<uint32_t>(std::stoul(TheJournal().Get(key), nullptr, 0));
        return true;
    }
    int Unused22() override { return 0; }
    int Unused23() override { return 0; }
    int EntryCommand(int index, const char* command, int commandLength, char* reply, int replySize) override
    {
        Note("EntryCommand(" + std::to_string(index) + "|" + standin::Bytes(command, commandLength) + "|" +
             std::to_string(commandLength) + "|" + std::to_string(replySize) + ")");
        // Only journals the command and its sizes. The reply is always empty and the result always
        // 0.
        if (reply && replySize > 0)
            reply[0] = 0;
        return 0;
    }
    int Unused25() override { return 0; }
    int Unused26() override { return 0; }
    int Unused27() override { return 0; }
    bool Entry(PlumetEntryRecord* record, int index) override
    {
        Note("Entry(" + std::to_string(index) + ")");
        std::vector<std::string> entries = Entries();
        // An index outside 0 to count-1, or a null record, gives false and leaves the record
        // untouched.
        if (!record || index < 0 || index >= static_cast<int>(entries.size()))
            return false;
        std::memset(record, 0, sizeof *record);
        std::snprintf(record->name, sizeof record->name, "%s", entries[static_cast<size_t>(index)].c_str());
        return true;
    }

private:
    // Set by SelectPath and read by FileRecord, so the order of calls decides which record is
    // returned.
    std::string _selected;
};
}  // namespace

STANDIN_EXPORT PlumetMainObject* GetSharedLibraryMainObject()
{
    Note("GetSharedLibraryMainObject");
    // The one object handed to every caller. Setting "main.null" makes the call return null
    // instead, though the call is still journalled.
    static StandInMain main;
    return TheJournal().Has("main.null") ? nullptr : &main;
}

STANDIN_EXPORT void GetSharedLibraryVersion(int* first, int* second)
{
    // Reports 2.1 unless "version.first" or "version.second" is set.
    Note("GetSharedLibraryVersion");
    *first = TheJournal().GetInt("version.first", 2);
    *second = TheJournal().GetInt("version.second", 1);
}

// Test control: see standin::Journal::Control.
STANDIN_EXPORT int PlumetControl(const char* key, const char* value, char* reply, int replySize)
{
    // Lets a test read or change the journal's settings and records from outside the library.
    return TheJournal().Control(key, value, reply, replySize);
}

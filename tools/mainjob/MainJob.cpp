// The main job: a short clip of every codec family along every road of the system, each road checked step by
// step and summed up in one line with its result and rate. A road that needs a tool this machine lacks says so
// and is skipped; a road that fails is named and fails the job.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/CLogManager.h"
#include "platform/File.h"
#include "platform/StopSignal.h"
#include "tools/mainjob/CodecRoads.h"

namespace
{

namespace fs = std::filesystem;
using namespace mainjob;

// The file that marks a work folder as the job's own: only a folder holding it is ever cleared, and the job
// holds a lock on it while it runs.
constexpr char kMarkerName[] = ".korvo-main-job";

const char kUsage[] =
    "usage: korvo_main_job [WORK_FOLDER]\n"
    "  Takes a short clip of every codec family along every road of the system and checks each road; exits 1\n"
    "  naming the roads that failed. WORK_FOLDER (default <temp>/korvo-main-job) must be new, empty or one an\n"
    "  earlier run made (it holds .korvo-main-job): the job clears it first, and refuses any other folder; a run\n"
    "  of chosen roads clears only what those roads make, and keeps what the others left.\n"
    "  One run at a time per folder. Usually started by tools/main-job, which builds it first.\n"
    "environment:\n"
    "  KORVO_MAIN_ROADS=<text>  only the roads whose names hold the text, and the roads whose results they use\n"
    "                           (a playout road brings its family's source and whole ingest roads)\n"
    "  KORVO_MAIN_BREAK=<road>  that road (its whole name) expects one frame more, to see the job fail\n";

// One road of the job: what it runs, the roads whose results it uses, and whether the break switch reaches it.
struct PlannedRoad {
    std::string name;
    std::function<void(Road&)> run;
    std::vector<std::string> needs;
    bool breakable = false;
};

// A folder of a run from before the marker: its log beside the registry, drive and runtime folders it made.
bool MadeBeforeMarkers(const fs::path& work)
{
    std::error_code ec;
    bool all = fs::is_regular_file(work / "mainjob.log", ec);
    for (const char* sub : {"registry", "drives", "run"})
        all = all && fs::is_directory(work / sub, ec);
    return all;
}

// Makes or takes the work folder, locked by the marker file, and clears what an earlier run left (unless told to keep
// it: each road clears the folders it makes itself); false with the reason when the folder is not the job's to
// clear, another run holds it, or it cannot be written.
bool TakeWorkFolder(const fs::path& work, bool clear, platform::File& marker, std::string& error)
{
    std::error_code ec;
    const fs::path markerPath = work / kMarkerName;
    if (!fs::exists(work, ec)) {
        if (!fs::create_directories(work, ec) && ec) {
            error = "cannot make the work folder " + work.string() + ": " + ec.message();
            return false;
        }
    } else if (!fs::is_directory(work, ec)) {
        error = "the work folder " + work.string() + " is not a folder";
        return false;
    } else if (!fs::exists(markerPath, ec) && !fs::is_empty(work, ec) && !MadeBeforeMarkers(work)) {
        error = "the work folder " + work.string() + " holds files the main job did not make (it has no " +
                kMarkerName + "), and the job clears its folder: give a new or empty folder";
        return false;
    }
    if (!marker.Open(markerPath.string(), platform::File::Access::ReadWrite, platform::File::Disposition::OpenAlways)) {
        error = "cannot write in the work folder " + work.string() + ": " + std::strerror(marker.LastError());
        return false;
    }
    if (!marker.LockForWriting()) {
        error = "another main job runs in " + work.string() + " (it holds " + markerPath.string() +
                "): wait for it to end, or give another folder";
        return false;
    }
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        if (!clear)
            break;
        if (entry.path().filename() == kMarkerName)
            continue;
        fs::remove_all(entry.path(), ec);
        if (ec) {
            error = "cannot clear " + entry.path().string() + " from the work folder: " + ec.message();
            return false;
        }
    }
    if (ec) {
        error = "cannot read the work folder " + work.string() + ": " + ec.message();
        return false;
    }
    const std::string text =
        "The main job's work folder: the next whole run clears it; a run of chosen roads replaces what they make.\n";
    if (!marker.Truncate(0) || marker.WriteAt(text.data(), text.size(), 0) != static_cast<int64_t>(text.size())) {
        error = "cannot write in the work folder " + work.string() + ": " + std::strerror(marker.LastError());
        return false;
    }
    return true;
}

std::string NameList(const std::vector<PlannedRoad>& roads)
{
    std::string list;
    for (const PlannedRoad& road : roads)
        list += "\n  " + road.name + (road.breakable ? "" : "  (cannot be broken)");
    return list;
}

// The work folder from the command line; false with the exit status when the job is not to run.
bool ReadArguments(int argc, char** argv, fs::path& work, int& status)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            status = 0;
            return false;
        }
        if (arg.starts_with("-") || !work.empty()) {
            std::fprintf(stderr, "main job: %s %s\n%s", arg.starts_with("-") ? "unknown option" : "a second folder",
                         arg.c_str(), kUsage);
            status = 2;
            return false;
        }
        work = arg;
    }
    if (work.empty())
        work = fs::temp_directory_path() / "korvo-main-job";
    return true;
}

// The roads and what they share: the media folder, the codec families' states and their sources' encodings.
struct Plan {
    explicit Plan(const fs::path& work) { media.work = work; }
    Media media;
    std::vector<std::unique_ptr<CodecState>> states;
    std::vector<std::future<int>> encoding;
    std::vector<PlannedRoad> roads;
};

// Every road, in the order they run.
void PlanRoads(Plan& plan)
{
    Media& media = plan.media;
    const std::string parvexRoad = "IMX 50 Parvex clip file";
    // The media writers and readers on their own; the clip file road also finds whether ffmpeg is there.
    const std::vector<std::pair<std::string, void (*)(Road&, Media&)>> writerRoads = {
        {parvexRoad, ParvexFileRoad},
        {"simulator over FTP", SimulatorRoad},
        {"OP1a IMX file", Op1aRoad},
        {"QuickTime DV25 file", QuickTimeRoad},
    };
    for (const auto& [name, road] : writerRoads)
        plan.roads.push_back({name, [&media, road = road](Road& r) { road(r, media); }, {}, false});

    // Every codec family along every road, then the faults. The playouts play the media of the family's whole
    // ingest; the break switch reaches the roads whose checks count the frames they carry.
    using CodecRoad = void (*)(Road&, CodecState&);
    struct CodecRoadKind {
        const char* name;
        CodecRoad road;
        bool playout;
    };
    // The browser describes clip files of IMX only: the other families come from the simulator.
    const std::vector<CodecRoadKind> imxRoads = {
        {"file via libAmbrel", IngestFileRoad, false},
        {"file trimmed via libDravik", IngestTrimmedRoad, false},
        {"TCP stream via libAmbrel", IngestTcpRoad, false},
        {"file recorded live", IngestLiveFileRoad, false},
        {"simulator trimmed", IngestServerRoad, false},
        {"simulator with short points, untrimmed", IngestServerShortPointsRoad, false},
        {"playout to clip file", PlayoutFileRoad, true},
        {"playout to 2 simulators", PlayoutServersRoad, true},
    };
    const std::vector<CodecRoadKind> serverRoads = {
        {"simulator via libAmbrel", IngestServerWholeRoad, false},
        {"simulator trimmed via libDravik", IngestServerTrimmedDravikRoad, false},
        {"simulator with short points, untrimmed", IngestServerShortPointsRoad, false},
        {"playout to clip file", PlayoutFileRoad, true},
        {"playout to 2 simulators", PlayoutServersRoad, true},
    };
    plan.encoding.resize(kCodecs.size());
    for (const Codec& codec : kCodecs) {
        const size_t index = plan.states.size();
        plan.states.push_back(std::make_unique<CodecState>(CodecState{media, Source{}, -1, {}}));
        CodecState& state = *plan.states.back();
        state.source.codec = &codec;
        const std::string family = codec.name;
        const std::string source = family + " source clip";
        const std::string ingest =
            family + (codec.videoFormat == 4 ? " file via libAmbrel" : " simulator via libAmbrel");
        plan.roads.push_back({source,
                              [&plan, &state, index](Road& r) {
                                  state.encoded = plan.encoding[index].valid() ? plan.encoding[index].get() : -1;
                                  SourceRoad(r, state);
                              },
                              {parvexRoad},
                              false});
        for (const CodecRoadKind& kind : codec.videoFormat == 4 ? imxRoads : serverRoads)
            plan.roads.push_back(
                {family + " " + kind.name, [&state, road = kind.road](Road& r) { road(r, state); },
                 kind.playout ? std::vector<std::string>{source, ingest} : std::vector<std::string>{source}, true});
        if (codec.mediaType)
            plan.roads.push_back({family + " playout to " + (*codec.mediaType ? "OP1a" : "QuickTime"),
                                  [&state](Road& r) { PlayoutMediaFileRoad(r, state); },
                                  {source, ingest},
                                  true});
    }
    // The VC-3 clip fills more than one server block: the cancel comes while the sender writes the first.
    CodecState& vc3 = *plan.states.back();
    CodecState& imx50 = *plan.states.front();
    plan.roads.push_back({"VC-3 playout cancelled",
                          [&vc3](Road& r) { CancelledPlayoutRoad(r, vc3); },
                          {"VC-3 source clip", "VC-3 simulator via libAmbrel"},
                          false});
    plan.roads.push_back({"IMX 50 simulator killed",
                          [&imx50](Road& r) { KilledServerIngestRoad(r, imx50); },
                          {"IMX 50 source clip"},
                          false});
    plan.roads.push_back({"SNMP agent via snmpd", [&media](Road& r) { SnmpRoad(r, media); }, {}, false});
}

// KORVO_MAIN_ROADS=<text>: the roads whose names hold the text (picked), and with them the roads whose results
// they use (running); false after saying why when the text is in no road's name.
bool PickRoads(const std::vector<PlannedRoad>& plan, const char* only, std::set<std::string>& picked,
               std::set<std::string>& running, std::string& pulledIn)
{
    for (const PlannedRoad& road : plan)
        if (!only || road.name.find(only) != std::string::npos)
            picked.insert(road.name);
    if (picked.empty()) {
        std::fprintf(stderr, "main job: KORVO_MAIN_ROADS=\"%s\" is in no road's name; the roads:%s\n", only,
                     NameList(plan).c_str());
        return false;
    }
    running = picked;
    for (auto road = plan.rbegin(); road != plan.rend(); ++road)
        if (running.count(road->name))
            running.insert(road->needs.begin(), road->needs.end());
    for (const PlannedRoad& road : plan)
        if (running.count(road.name) && !picked.count(road.name))
            pulledIn += (pulledIn.empty() ? "" : ", ") + road.name;
    return true;
}

// KORVO_MAIN_BREAK=<road>: that road expects one frame more than its clip has, and must fail; false after saying
// why when it names no road that runs and can be broken.
bool BreakReads(const std::vector<PlannedRoad>& plan, const char* broken, const std::set<std::string>& running)
{
    if (!broken)
        return true;
    const auto road = std::find_if(plan.begin(), plan.end(), [&](const PlannedRoad& r) { return r.name == broken; });
    std::string why;
    if (road == plan.end())
        why = "is no road's name";
    else if (!road->breakable)
        why = "names a road that cannot be broken (its checks count no frames to expect one more)";
    else if (!running.count(road->name))
        why = "names a road that KORVO_MAIN_ROADS leaves out";
    if (why.empty())
        return true;
    std::fprintf(stderr, "main job: KORVO_MAIN_BREAK=\"%s\" %s; the roads:%s\n", broken, why.c_str(),
                 NameList(plan).c_str());
    return false;
}

// The job's registry, logs and locks stay in its work folder; false after saying why they cannot.
bool UseWorkFolder(const fs::path& work)
{
    std::error_code ec;
    for (const char* sub : {"registry", "drives", "run"})
        fs::create_directories(work / sub, ec);
    if (ec) {
        std::fprintf(stderr, "main job: cannot make folders in %s: %s\n", work.c_str(), ec.message().c_str());
        return false;
    }
    setenv("KORVO_REGISTRY_ROOT", (work / "registry").c_str(), 1);
    setenv("KORVO_DRIVE_ROOT", (work / "drives").c_str(), 1);
    setenv("KORVO_RUNTIME_DIR", (work / "run").c_str(), 1);
    return true;
}

// The running roads in their order: what each did, and the names of those that failed.
std::vector<Road> RunRoads(const std::vector<PlannedRoad>& plan, const std::set<std::string>& running,
                           std::string& failed, int& skipped)
{
    std::vector<Road> roads;
    for (const PlannedRoad& planned : plan) {
        if (!running.count(planned.name))
            continue;
        Road r(planned.name);
        planned.run(r);
        skipped += r.Skipped() && !r.Failed() ? 1 : 0;
        if (r.Failed())
            failed += (failed.empty() ? "" : ", ") + planned.name;
        roads.push_back(r);
    }
    return roads;
}

// One line per road, the columns under the longest name, then the verdict; the job's exit status.
int Summarise(const std::vector<Road>& roads, const char* broken, const std::string& failed, int skipped)
{
    size_t width = 0;
    for (const Road& r : roads)
        width = std::max(width, r.Name().size());
    std::printf("\nroads:\n");
    for (const Road& r : roads)
        std::printf("  %s\n", r.Line(width).c_str());
    const auto brokenRoad =
        std::find_if(roads.begin(), roads.end(), [&](const Road& r) { return broken && r.Name() == broken; });
    if (brokenRoad != roads.end() && !brokenRoad->Failed() && !brokenRoad->Skipped()) {
        std::printf("main job: FAILED: KORVO_MAIN_BREAK=\"%s\" did not make that road fail\n", broken);
        return 1;
    }
    if (!failed.empty())
        std::printf("main job: FAILED: %s\n", failed.c_str());
    else if (skipped)
        std::printf("main job: every road that could run passed; %d of %zu skipped, as said above\n", skipped,
                    roads.size());
    else
        std::printf("main job: every road passed\n");
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Each line reaches a redirected output as it is printed, so a job stopped half-way keeps what it said.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::path work;
    int status = 0;
    if (!ReadArguments(argc, argv, work, status))
        return status;

    Plan plan(work);
    PlanRoads(plan);
    const char* only = std::getenv("KORVO_MAIN_ROADS");
    const char* broken = std::getenv("KORVO_MAIN_BREAK");
    std::set<std::string> picked, running;
    std::string pulledIn;
    if (!PickRoads(plan.roads, only, picked, running, pulledIn) || !BreakReads(plan.roads, broken, running))
        return 2;

    platform::File marker;
    std::string error;
    // A run of chosen roads keeps the media the other roads left, so that they still play out.
    if (!TakeWorkFolder(work, only == nullptr, marker, error)) {
        std::fprintf(stderr, "main job: %s\n", error.c_str());
        return 2;
    }
    if (!UseWorkFolder(work))
        return 2;
    // Stopped half-way, the job stops the daemons, services and tools it started; its folder keeps what was made.
    platform::StopSignal stop([&](int signal) {
        // The roads print nothing more: the job's last lines are these.
        flockfile(stdout);
        std::printf("\nmain job: stopped by %s\n", platform::StopSignal::Name(signal));
        const int stopped = platform::StopChildProcesses(3000);
        std::printf("main job: %d processes it started stopped; what was made stays in %s\n", stopped, work.c_str());
    });

    std::printf("main job: work folder %s\n", work.c_str());
    if (only)
        std::printf("main job: KORVO_MAIN_ROADS=\"%s\" picks %zu road%s%s%s\n", only, picked.size(),
                    picked.size() == 1 ? "" : "s",
                    pulledIn.empty() ? "" : "; run too, as they need them: ", pulledIn.c_str());
    theLogManager.OpenLog((work / "mainjob.log").string(), 16u << 20, "");

    // The codec families' sources are encoded at once, while the writer roads run.
    if (HaveProgram("ffmpeg"))
        for (size_t i = 0; i < kCodecs.size(); ++i)
            if (running.count(std::string(kCodecs[i].name) + " source clip"))
                plan.encoding[i] =
                    std::async(std::launch::async, [&codec = kCodecs[i], work] { return EncodeStream(codec, work); });

    std::string failed;
    int skipped = 0;
    const std::vector<Road> roads = RunRoads(plan.roads, running, failed, skipped);
    return Summarise(roads, broken, failed, skipped);
}

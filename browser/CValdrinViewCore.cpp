/*
 * Implements the part of the browser's list view that needs no window: start-up, the log, message
 * boxes, and the steps every clip description shares. StartClipJob checks the names a job would
 * carry and builds the head of the job document. The caller then adds its clip details, and
 * FinishClipJob closes the job text. A refusal or failure between those steps goes through
 * JobFailed and DescriptionRefused, which keep the reason for the request's closing box. Messages
 * reach the user only through the sink.
 */
#include "browser/CValdrinViewCore.h"

#include "browser/IngestJobXml.h"
#include "common/CTimeCode.h"
#include "common/FormatText.h"

CValdrinViewCore::CValdrinViewCore(IMessageSink& sink) : _sink(sink), _szFixedCopyPath(ingestjob::kFixedCopyPath) {}

CValdrinViewCore::~CValdrinViewCore() = default;

void CValdrinViewCore::InitialUpdate()
{
    // Settings are loaded before the log opens because OpenLog writes the loaded folder and setup
    // names.
    CTimeCode::SetDayWrapping(true);
    _settings.Load();
    OpenLog();
}

void CValdrinViewCore::OpenLog()
{
    _log.Open(GetLogFilePath("KorvoMirel", "Valdrin.log"), GetMaxLogSize());
    _log.Log("Initial Browser Path: %s", _settings._szCurrentFolder.c_str());
    _log.Log("Setup Dll Name: %s", _settings._szSetupDll.c_str());
    _log.Log("Opening Setup DLL  [ %s ]", FormatText("%sVC7.dll", _settings._szSetupDll.c_str()).c_str());
}

void CValdrinViewCore::Message(const std::string& text, const std::string& caption, MessageIcon icon)
{
    _sink.ShowMessage(text, caption, icon);
}

std::string CValdrinViewCore::BackupTimeText() const
{
    const platform::LocalTime now = Now();
    return FormatText("%04i/%02i/%02i %02i:%02i:%02i", now.year, now.month, now.day, now.hour, now.minute, now.second);
}

std::unique_ptr<CXmlNode> CValdrinViewCore::StartClipJob(CXmlDocument& doc, const char* caller, ingestjob::JobHead head)
{
    _log.Log("CValdrinView::%s : Creation of the <ingestdrag/>", caller);
    // A name the job text would change is refused: the service would look for another file, or for none.
    const std::string file = ingestjob::ShownName(head.lookupName);
    // The checks run in order: name, folder, then clip name. The first non-empty reason refuses
    // the job, and the later ones are not reported.
    const std::pair<std::string, std::string> refusals[] = {
        {ingestjob::NameRefusal(head.lookupName), "its name "},
        {ingestjob::NameRefusal(_settings._szCurrentFolder),
         "the folder " + ingestjob::ShownName(_settings._szCurrentFolder) + " "},
        {ingestjob::ReferenceRefusal(head.printName), "the clip name " + ingestjob::ShownName(head.printName) + " "}};
    for (const auto& [why, what] : refusals) {
        if (!why.empty()) {
            DescriptionRefused(
                caller, FormatText("%s: %s%s", file.c_str(), what.c_str(), why.c_str()),
                FormatText("------- File [ %s ] cannot be ingested: %s%s !\n", file.c_str(), what.c_str(), why.c_str()),
                MessageIcon::Error);
            return nullptr;
        }
    }
    auto root = ingestjob::CreateJobDocument(doc);
    if (!root) {
        JobFailed(caller, "the <ingestdrag/> document cannot be made");
        return nullptr;
    }
    // The head is taken by value, so the target host, folder and setup name are filled in only
    // after every check has passed, from the settings as they are at that moment.
    head.hostName = _settings._szTargetHost;
    head.directory = _settings._szCurrentFolder;
    head.dllName = _settings._szSetupDll;
    return ingestjob::AddJobHead(*root, head);
}

void CValdrinViewCore::JobFailed(const char* caller, const std::string& why)
{
    _log.Log("CValdrinView::%s : %s", caller, why.c_str());
    _szJobFailure = why;
}

void CValdrinViewCore::DescriptionRefused(const char* caller, const std::string& why, const std::string& box,
                                          MessageIcon icon)
{
    JobFailed(caller, why);
    // While a transfer's description runs, that transfer's closing box shows the reason, so only a
    // drag gets this box. MessageIcon::None leaves the caption empty.
    if (!_pDescribeCancel)
        Message(box, icon == MessageIcon::None ? "" : "ERROR", icon);
}

std::string CValdrinViewCore::ShortPointsFault(int64_t shortIn, int64_t shortOut, int64_t in, int64_t out)
{
    // Equal points count as a fault. Short in 10 with short out 10 gives the first text, and short
    // in 5 in a clip that starts at field 8 gives the second.
    if (shortOut <= shortIn)
        return FormatText("its short out (field %lld) does not lie after its short in (field %lld)",
                          static_cast<long long>(shortOut), static_cast<long long>(shortIn));
    if (shortIn < in || shortOut > out)
        return FormatText("its short in and out (fields %lld to %lld) do not lie within the clip (fields %lld to %lld)",
                          static_cast<long long>(shortIn), static_cast<long long>(shortOut), static_cast<long long>(in),
                          static_cast<long long>(out));
    return {};
}

int CValdrinViewCore::FinishClipJob(CXmlDocument& doc, CXmlNode* clip, const std::string& idSource,
                                    int64_t fillAndKeyType, const std::string& fillAndKey, const char* caller,
                                    std::string& job)
{
    // A null clip adds nothing to the clip node, but the job text and the closing log line still
    // come, and the result is always 0.
    if (clip) {
        ingestjob::AddText(*clip, "Rix_ClipIdSrc", idSource);
        ingestjob::AddInt64(*clip, "Rix_FillAndKey_Type", fillAndKeyType);
        ingestjob::AddText(*clip, "Rix_FillAndKey", fillAndKey);
    }
    job = ingestjob::FinishJobText(doc.GetXml());
    _log.Log("CValdrinView::%s terminated normally.", caller);
    return 0;
}

// Valdrin: the clip browser. Lists local clip folders or a Rix server's clips and asks the transfer service to
// ingest the clip double-clicked; a clip dragged onto the editing application drops its ingest job.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "browser/CValdrinSettings.h"
#include "browser/ui/CMainFrame.h"
#include "browser/ui/CQtMessageSink.h"
#include "browser/ui/CValdrinView.h"
#include "platform/Paths.h"

namespace
{

void SetNames()
{
    QCoreApplication::setApplicationName("Valdrin");
    QCoreApplication::setOrganizationName("Brennhall");
    QCoreApplication::setApplicationVersion(CValdrinSettings::kVersion);
}

// --help and --version answered, and an unknown option or an argument refused with the usage (exit 2), before
// any display is needed. False after such a mistake.
bool ParseCommandLine(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    SetNames();
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Valdrin, the clip browser: lists a clip folder or a Rix server and requests the ingest of a clip.\n"
        "Settings: the user registry under KORVO_REGISTRY_ROOT. The request library libAmbrel.so is looked for in\n"
        "KORVO_LIBRARY_DIR, else in the program's folder, which the build does not put it in: set\n"
        "KORVO_LIBRARY_DIR to the folder that holds it (in the build tree: outside/ambrel). Sources are chosen in\n"
        "the Source menu.");
    parser.addHelpOption();
    parser.addVersionOption();
    std::string mistake;
    if (!parser.parse(QCoreApplication::arguments()))
        mistake = parser.errorText().toStdString();
    else if (!parser.positionalArguments().isEmpty())
        mistake = "takes no arguments, was given " + parser.positionalArguments().join(" ").toStdString();
    if (!mistake.empty()) {
        std::fprintf(stderr, "Valdrin: %s\n%s", mistake.c_str(), parser.helpText().toStdString().c_str());
        return false;
    }
    parser.process(app);
    return true;
}

// The settings live under the registry root and the log under the drive root: a root it cannot write would leave
// the browser running with neither, without a word. False after saying which and why.
bool RootsWritable()
{
    const std::pair<const char*, std::filesystem::path> roots[] = {
        {"KORVO_REGISTRY_ROOT (its settings)", platform::RegistryRoot()},
        {"KORVO_DRIVE_ROOT (its log)", platform::DriveRoot()},
    };
    for (const auto& [what, root] : roots) {
        const std::string why = platform::FolderUnwritableReason(root);
        if (!why.empty()) {
            std::fprintf(stderr, "Valdrin: cannot keep its files in %s, %s: %s; give a folder it can write\n",
                         root.c_str(), what, why.c_str());
            return false;
        }
    }
    return true;
}

// Without a display Qt aborts with a text about reinstalling the application: the browser says what it lacks instead.
bool DisplayGiven()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    std::fprintf(stderr,
                 "Valdrin: needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set; without one run it under "
                 "xvfb-run (xvfb-run -a Valdrin), as the README's browser section says\n");
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!ParseCommandLine(argc, argv))
        return 2;
    if (!DisplayGiven())
        return 2;
    if (!RootsWritable())
        return 1;
    QApplication app(argc, argv);
    SetNames();

    CQtMessageSink sink;
    CMainFrame frame(sink);
    sink.SetOwner(&frame);
    frame.View().OnInitialUpdate();
    frame.show();
    return QApplication::exec();
}

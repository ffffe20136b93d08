/*
 * Builds the playback job file that tells the production-control system which clip file goes to
 * which server clip. CreateXMLJobFile lays out one job entry under a list root and adds each
 * destination field only when it is set. Every value passes through AddIfSet and then AddXmlText,
 * which record the first element the document refuses. A single refusal stops the save. Otherwise
 * SaveWhole writes the file, and the outcome is logged either way.
 */
#include "sender/CPlaybackJobXml.h"

#include <ctime>

#include "common/CLogManager.h"
#include "platform/Paths.h"
#include "sender/CSideCarXml.h"
#include "xml/CXmlDocument.h"

namespace
{

// An empty value adds no element at all, where AddXmlText would add an empty one. The secret flag
// keeps the value itself out of the refusal text, as for the FTP password.
void AddIfSet(CXmlNode& parent, const char* name, const std::string& text, std::string* refused, bool secret = false)
{
    if (!text.empty())
        AddXmlText(parent, name, text, refused, secret);
}

}  // namespace

// Worked example: folder "D:\ref\" and job "C:\jobs\job1.xml" give "D:\ref\job1" plus "_ref.xml".
// A folder not ending in '\', such as "D:\ref" or an explicit file path, comes back unchanged, and
// so does an empty one.
std::string JobReferencingPath(const std::string& referencingFolder, const std::string& jobPath)
{
    if (referencingFolder.empty() || referencingFolder.back() != '\\')
        return referencingFolder;
    size_t slash = jobPath.find_last_of("\\/");
    std::string path = referencingFolder + (slash == std::string::npos ? jobPath : jobPath.substr(slash + 1));
    size_t dot = path.rfind('.');
    // Only a dot after the folder part counts as the job's extension. Folder "D:\v1.0\" with job
    // "job1" keeps the folder's dot and gives "D:\v1.0\job1_ref.xml".
    if (dot != std::string::npos && dot >= referencingFolder.size())
        path.erase(dot);
    return path + "_ref.xml";
}

bool CreateXMLJobFile(const PlaybackJob& job, std::string* error)
{
    theLogManager.Log("Creating XML Job file [%s]", job.szJobPath.c_str());
    CXmlDocument doc;
    bool saved = false;
    if (doc.Create() && doc.AddProcessingInstruction("xml", "version=\"1.0\"")) {
        auto entry = doc.CreateRootNode("Korvo_Parvex_Job_List")->AddChildNode("Korvo_Parvex_Job");
        // One clock read feeds both the id and the creation time, so the two always hold the same
        // seconds value.
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        entry->AddChildNode("Job_Id")->SetTextInt64(now);
        entry->AddChildNode("Job_Creation_Time")->SetTextInt64(now);
        entry->AddChildNode("Job_Type")->SetTextInt(2);
        // A value the document cannot carry fails the job, naming it: none is left out unsaid.
        std::string refused;
        AddIfSet(*entry, "Job_Src_File", job.szSrcFile, &refused);
        if (job.szMetadataPath.empty())
            theLogManager.Log(
                "CDornsend::CreateXMLJobFile(): szKorvo_METADATAS_Path was empty, the tag "
                "Job_Src_XML_Metadata_Path is not specified then.");
        AddIfSet(*entry, "Job_Src_XML_Metadata_Path", job.szMetadataPath, &refused);
        // The referencing element appears only for a set folder; its path then follows
        // JobReferencingPath.
        if (!job.szReferencingFolder.empty())
            AddIfSet(*entry, "Job_Dest_XML_Referencing_Path",
                     JobReferencingPath(job.szReferencingFolder, job.szJobPath), &refused);
        AddIfSet(*entry, "Job_Dest_User_Nb", job.szUserNb, &refused);
        AddIfSet(*entry, "Job_Dest_Id", job.szDestId, &refused);
        AddIfSet(*entry, "Job_Dest_VarId", job.szDestVarId, &refused);
        AddIfSet(*entry, "Job_Dest_Page", job.szPage, &refused);
        AddIfSet(*entry, "Job_Dest_Clip_Nb", job.szClipNb, &refused);
        AddIfSet(*entry, "Job_Dest_Cam", job.szCamera, &refused);
        AddIfSet(*entry, "Job_Dest_Rix_IP_Address1", job.szAddress, &refused);
        AddIfSet(*entry, "Job_Dest_Rix_Port1", job.szPort, &refused);
        AddIfSet(*entry, "Job_Dest_Rix_FTP_Login", job.szLogin, &refused);
        AddIfSet(*entry, "Job_Dest_Rix_FTP_Password", job.szPassword, &refused, true);
        // The metadata branch is built only when the tape id or the owner is set. Inside it, each
        // of the two is again added only when non-empty.
        if (!job.szTapeId.empty() || !job.szOwner.empty()) {
            auto strovane = entry->AddChildNode("Korvo_Metadatas")
                                ->AddChildNode("Clips_Infos")
                                ->AddChildNode("Clip")
                                ->AddChildNode("Strovane_Clip_Infos");
            AddIfSet(*strovane, "TapeID", job.szTapeId, &refused);
            AddIfSet(*strovane, "Owner", job.szOwner, &refused);
        }
        // refused holds only the first rejected element and its value. The job then fails with
        // that text, and no file is written.
        if (!refused.empty()) {
            if (error)
                *error = refused;
        } else {
            // SaveWhole removes a file it could write only in part, so a false result leaves no
            // job file behind.
            saved = SaveWhole(doc, job.szJobPath, error);
        }
    } else if (error) {
        *error = "cannot build the document";
    }
    if (saved)
        theLogManager.Log("CDornsend::CreateXMLJobFile(): XML Job file saved successfully to [%s]",
                          job.szJobPath.c_str());
    else
        theLogManager.Log("*** CDornsend::CreateXMLJobFile(): Failed to save XML Job file to [%s]",
                          job.szJobPath.c_str());
    return saved;
}

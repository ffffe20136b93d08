/*
 * Writes the side-car metadata file of a played-out clip. SideCarPath chooses where it goes:
 * beside the media file, in an explicit folder, or at an explicit file path. CreateKorvo_METADATAS
 * fills a fixed element tree from the tape id, owner, UMID, var id and clip name. AddXmlText notes
 * the first value the document refuses, and any refusal blocks the save. SaveWhole writes the
 * document and deletes what a failed save left, so the caller gets either a whole file's path or
 * an empty string.
 */
#include "sender/CSideCarXml.h"

#include <filesystem>

#include "common/CLogManager.h"
#include "common/CodePages.h"
#include "platform/Paths.h"
#include "xml/CXmlDocument.h"

namespace
{

// Limit passed to Utf8Prefix when Rix_VarID is written.
constexpr size_t kMaxVarIdLength = 32;

// The file name after the last folder separator, without its extension.
std::string MediaBaseName(const std::string& targetPath)
{
    // Example: "D:\clips\a.b.mxf" gives "a.b". A name with no dot is returned whole. Dots in the
    // folders never count, because the name is cut after the last separator first.
    size_t slash = targetPath.find_last_of("\\/");
    std::string name = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

bool AddXmlText(CXmlNode& parent, const char* name, const std::string& text, std::string* refused, bool secret)
{
    auto node = parent.AddChildNode(name);
    // A null node, a null-kind node, or text that SetText rejects all count as a refusal.
    if (node && !node->IsNull() && node->SetText(text))
        return true;
    // The empty check keeps the first refusal, so later ones never overwrite it. A secret element
    // is named without its value.
    if (refused && refused->empty())
        *refused = std::string(name) + (secret ? "" : " [" + text + "]") + " is not text an XML document can carry";
    return false;
}

bool SaveWhole(CXmlDocument& doc, const std::string& path, std::string* error)
{
    // The converted path is used both to save and to remove, so a cleanup removes the file the
    // save touched.
    const std::string local = platform::ToLocalPath(path);
    if (doc.Save(local.c_str()))
        return true;
    if (error)
        *error = doc.GetLastError();
    // A file the disk could take only in part would read as an empty or broken document.
    std::error_code ec;
    // The error_code overload keeps removal from throwing. A failed or needless removal is
    // ignored, and *error keeps the save's cause.
    std::filesystem::remove(local, ec);
    return false;
}

std::string SideCarPath(const std::string& explicitPath, const std::string& targetPath)
{
    // No explicit path: the extension is dropped only when the dot lies after the last separator.
    // "D:\c\clip.mxf" becomes "D:\c\clip.korvo.xml", while "D:\v1.0\clip" becomes
    // "D:\v1.0\clip.korvo.xml".
    if (explicitPath.empty()) {
        size_t dot = targetPath.rfind('.');
        size_t slash = targetPath.find_last_of("\\/");
        bool dotInName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        return (dotInName ? targetPath.substr(0, dot) : targetPath) + ".korvo.xml";
    }
    const size_t n = explicitPath.size();
    const char last = explicitPath.back();
    // "E:\meta\x.xml" is taken as the file itself. The n >= 4 check keeps the index in range.
    if (last != '\\' && last != '/' && n >= 4 && explicitPath[n - 4] == '.')
        return explicitPath;
    // Anything else is a folder. "E:\meta" becomes "E:\meta\" plus the media base name plus
    // ".korvo.xml", and "E:\meta\x.korvo" is also treated as a folder.
    std::string folder = explicitPath;
    if (last != '\\' && last != '/')
        folder += '\\';
    return folder + MediaBaseName(targetPath) + ".korvo.xml";
}

std::string CreateKorvo_METADATAS(bool generate, const std::string& explicitPath, const std::string& targetPath,
                                  const std::string& tapeId, const std::string& owner, const std::string& umid,
                                  const std::string& varId, const std::string& clipName, std::string* error)
{
    theLogManager.Log("CreateKorvo_METADATAS()...");
    // Returns empty and leaves *error untouched, so a caller sees no cause when no file was asked
    // for.
    if (!generate) {
        theLogManager.Log("CDornsend.CreateKorvo_METADATAS() : No Korvo_METADATAS xml file is asked to be created.");
        return {};
    }
    std::string path = SideCarPath(explicitPath, targetPath);
    if (explicitPath.empty())
        theLogManager.Log(
            "CDornsend.CreateKorvo_METADATAS(): no explicit path was specified: generate XML file "
            "close to the a/v file: _TargetPath = [%s]",
            targetPath.c_str());
    else
        theLogManager.Log(
            "CDornsend.CreateKorvo_METADATAS(): an explicit path was specified: _szKorvo_METADATAS_Path = [%s]",
            explicitPath.c_str());
    theLogManager.Log("Attempt to create Korvo_METADATAS XML file at [%s]...", path.c_str());

    CXmlDocument doc;
    bool saved = false;
    if (doc.Create() && doc.AddProcessingInstruction("xml", "version=\"1.0\"")) {
        auto root = doc.CreateRootNode("Korvo_Metadatas");
        auto parvexFile = root->AddChildNode("General_Infos")->AddChildNode("Parvex_File_Infos");
        // A value the document cannot carry fails the file, naming it: none is left out unsaid.
        std::string refused;
        AddXmlText(*parvexFile, "Rix_Device_Src", "Korvo Mirel PlayBack Server [v.1.9.0]", &refused);
        auto clip = root->AddChildNode("Clips_Infos")->AddChildNode("Clip");
        auto parvexClip = clip->AddChildNode("Parvex_Clip_Infos");
        if (!umid.empty())
            AddXmlText(*parvexClip, "Rix_UmID", umid, &refused);
        // Only the prefix Utf8Prefix keeps within kMaxVarIdLength is written, not the whole var
        // id.
        if (!varId.empty())
            AddXmlText(*parvexClip, "Rix_VarID", Utf8Prefix(varId, kMaxVarIdLength), &refused);
        AddXmlText(*parvexClip, "Rix_Camera_Label", "From_Mirel", &refused);
        if (!clipName.empty())
            AddXmlText(*parvexClip, "Rix_ClipName", clipName, &refused);
        else
            theLogManager.Log("CDornsend::CreateKorvo_METADATAS(): Rix_ClipName is empty ; tag was not set.");
        // This element is added even when the tape id and owner are both empty, so it may be
        // empty.
        auto strovane = clip->AddChildNode("Strovane_Clip_Infos");
        if (!tapeId.empty())
            AddXmlText(*strovane, "TapeID", tapeId, &refused);
        if (!owner.empty())
            AddXmlText(*strovane, "Owner", owner, &refused);
        if (!refused.empty()) {
            if (error)
                *error = refused;
        } else {
            saved = SaveWhole(doc, path, error);
        }
    } else if (error) {
        *error = "cannot build the document";
    }
    // Every failure path returns empty: a refusal, a failed save, or a document that could not be
    // built.
    if (!saved) {
        theLogManager.Log("*** CDornsend::CreateKorvo_METADATAS(): Failed to save Metadatas file to [%s]",
                          path.c_str());
        return {};
    }
    theLogManager.Log("CDornsend::CreateKorvo_METADATAS(): Metadatas file saved successfully to [%s]", path.c_str());
    return path;
}

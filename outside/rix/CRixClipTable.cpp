/*
 * Builds an ordered list of element names and text values and writes it as an XML document rooted
 * at QVCLIPTABLE. ForClip fills a full default set for one clip. Set and SetShortPoints replace a
 * value in its existing place or add a new element at the end, and Remove deletes one. Every
 * setter returns the table, so calls chain, and ToXml writes the elements in list order.
 */
#include "outside/rix/CRixClipTable.h"

#include <algorithm>

namespace rixsim
{

CRixClipTable CRixClipTable::ForClip(const std::string& szClipName, uint32_t nIn, uint32_t nOut, uint32_t nClipNumber,
                                     uint16_t nSequence)
{
    CRixClipTable table;
    // The order of these calls fixes the element order of the XML, because later Set calls on the
    // same names keep each element's place.
    table.Set("XML_FLAG", 1)
        .Set("CLIPNAME", szClipName)
        .Set("NUMCLIPLenmark", nClipNumber)
        .Set("CAMERA", "A")
        .Set("STATUS", 0)
        .Set("IN", nIn)
        .Set("OUT", nOut)
        .Set("SHORTIN", -1)
        .Set("SHORTOUT", -1)
        .Set("OFFSETREF", 0)
        .Set("OFFSETTC", 0)
        .Set("VIDEOCOMPRESSIONTYPE", 3)
        .Set("VIDEOCOMPRESSIONRATE", 50)
        .Set("VIDEOFORMAT", 9)
        .Set("ASPECTRATIO", 1)
        .Set("AUDIOMODE", 3)
        .Set("NBCHANNELAV", 1)
        .Set("UNICODEFLAG", 0)
        .Set("TC_USR_SOURCE", "0000000000000000")
        .Set("TC_TOD_SOURCE", "0000000000000000")
        .Set("TC_USR_CURRENT", "0000000000000000")
        .Set("TC_TOD_CURRENT", "0000000000000000")
        .Set("CURRENT_PRIMARY_TC", 0)
        .Set("SEQ", nSequence);
    return table;
}

CRixClipTable& CRixClipTable::Set(const std::string& szElement, const std::string& szValue)
{
    // A linear search by name keeps at most one element per name. Example: Set("IN", 5) after
    // ForClip changes IN in place as its sixth element.
    auto it = std::find_if(_vElements.begin(), _vElements.end(), [&](const auto& e) { return e.first == szElement; });
    if (it != _vElements.end())
        it->second = szValue;
    else
        _vElements.emplace_back(szElement, szValue);
    return *this;
}

CRixClipTable& CRixClipTable::Set(const std::string& szElement, int64_t nValue)
{
    // Numbers are written in decimal, so -1 becomes "-1".
    return Set(szElement, std::to_string(nValue));
}

CRixClipTable& CRixClipTable::SetShortPoints(int64_t nShortIn, int64_t nShortOut)
{
    return Set("SHORTIN", nShortIn).Set("SHORTOUT", nShortOut);
}

CRixClipTable& CRixClipTable::Remove(const std::string& szElement)
{
    // Removes the element wherever it stands; a name that is not present leaves the table
    // unchanged.
    std::erase_if(_vElements, [&](const auto& e) { return e.first == szElement; });
    return *this;
}

std::string CRixClipTable::ToXml() const
{
    std::string szXml = "<?xml version=\"1.0\"?>\n<QVCLIPTABLE>\n";
    for (const auto& [szName, szValue] : _vElements) {
        szXml += "<" + szName + ">";
        // Values are escaped ("A&B" becomes "A&amp;B"), while element names are written as they
        // are.
        for (char c : szValue) {
            switch (c) {
                case '&':
                    szXml += "&amp;";
                    break;
                case '<':
                    szXml += "&lt;";
                    break;
                case '>':
                    szXml += "&gt;";
                    break;
                default:
                    szXml += c;
            }
        }
        szXml += "</" + szName + ">\n";
    }
    return szXml + "</QVCLIPTABLE>\n";
}

}  // namespace rixsim

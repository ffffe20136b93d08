#pragma once

// The upload faults the rixsim program takes on its command line ("--fault refuse:452:25165824").

#include <optional>
#include <string>
#include <vector>

#include "outside/rix/RixSimTypes.h"

namespace rixsim
{

// The usage lines of --fault, for the program's help.
extern const char kRixSimFaultUsage[];

// The faults one --fault value asks for, on the next STOR and the next APPE of a clip (".CLP"), empty ones
// included; nullopt with the reason in *pError when the value is not one of the forms of kRixSimFaultUsage.
std::optional<std::vector<RixSimFault>> ParseRixSimFaultOption(const std::string& szValue, std::string* pError);

}  // namespace rixsim

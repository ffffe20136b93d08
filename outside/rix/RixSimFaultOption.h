#pragma once

// The faults the rixsim program takes on its command line: of an upload ("--fault refuse:452:25165824"), of a
// download ("--fault retr:reset:1000000") and of new sessions ("--fault full:3").

#include <optional>
#include <string>
#include <vector>

#include "outside/rix/RixSimTypes.h"

namespace rixsim
{

// The usage lines of --fault, for the program's help.
extern const char kRixSimFaultUsage[];

// The faults one --fault value asks for: on the next STOR and the next APPE of a clip (".CLP"), empty ones
// included, on the next RETR of one, or on the welcome of new sessions; nullopt with the reason in *pError when the value is not one of the forms of kRixSimFaultUsage.
std::optional<std::vector<RixSimFault>> ParseRixSimFaultOption(const std::string& szValue, std::string* pError);

}  // namespace rixsim

// The real tool that gives up on a server gone for good within seconds, not five minutes.
#include "realtool.h"

int main(int argc, char *argv[])
{
    return StandIn::runRealTool(
        argc, argv,
        {{"--timeout", RIVU_TOOL_TIMEOUT, true}, {"--autoResume", RIVU_TOOL_AUTORESUME, true}});
}

// The real tool with a timeout of seconds, so that a silence past it is not a minute's wait.
#include "realtool.h"

int main(int argc, char *argv[])
{
    return StandIn::runRealTool(argc, argv, {{"--timeout", RIVU_TOOL_TIMEOUT, true}});
}

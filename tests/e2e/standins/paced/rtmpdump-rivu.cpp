// The real tool at the programme's pace, so that a test can act in the middle of a download.
#include "realtool.h"

int main(int argc, char *argv[])
{
    // nginx sends a recorded stream only this far (ms) ahead of real time.
    return StandIn::runRealTool(argc, argv, {}, {"--buffer", "100"});
}

// swadm: control the IP175C switch behind eth0 from the command line.
#include <stdio.h>

#include "front_end.h"

int main(int argc, char *argv[])
{
    return static_cast<int>(run_swadm(argc, argv, stdout, stderr));
}

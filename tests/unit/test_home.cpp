// Linked into every unit test program: its private home is made while its globals are made
// (platform/temp_home.h), so that a test program run by hand keeps out of the real home too.
#include "platform/temp_home.h"

// The same program compiled as C++: the public headers are valid in both.
#include "consumer.c"

#include "tamsu/sessions/cutting.hpp"

#include "tamsu/sessions/speakers.hpp"

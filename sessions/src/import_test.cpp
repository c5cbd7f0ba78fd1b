#include "tamsu/sessions/import.hpp"

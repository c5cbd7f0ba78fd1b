#include "tamsu/sessions/integrity.hpp"

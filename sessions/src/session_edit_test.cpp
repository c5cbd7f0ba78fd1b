#include "tamsu/sessions/session_edit.hpp"

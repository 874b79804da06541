#include "http/clinical/clinical_fixture.h"

// Rules on the mapping's entries that the processing, the result nodes and
// the EX station's CT search share; free of the processing's state, so that
// the EX fuzz target links it too.
#include "nerisko/processing.h"

int mapping_repeated_entry(const mapping *m, uint32_t l) {
    if (l >= MAPPING_I_SET_MAX || !m->sets_i[l].active) {
        return -1;
    }
    for (uint32_t k = 0; k < l; ++k) {
        if (m->sets_i[k].active && m->sets_i[k].id == m->sets_i[l].id) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

/*
 * Hands the arguments to admin_main and returns its result as exit status.
 */
#include "admin/admin_main.h"

int main(int argc, char** argv) {
    return admin_main(argc, argv);
}

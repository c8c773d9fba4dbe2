// Entry point of the directory service.
#include "app/init_app.h"
#include "frame/app/entry.h"

int main(int argc, char** argv) { return tavix::app::RunMain(argc, argv, tavix::app::InitApp); }

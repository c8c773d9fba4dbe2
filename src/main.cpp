// Entry point of the directory service.
#include "frame/app/entry.h"
#include "frame/init_app.h"

int main(int argc, char** argv) { return tavix::app::RunMain(argc, argv, tavix::app::InitApp); }

// Server assembly: wires the subsystems into the process entry.
#include "app/run.h"

int main(int argc, char** argv) {
  quivra::app::Subsystems subsystems;
  return quivra::app::Run(argc, argv, subsystems);
}

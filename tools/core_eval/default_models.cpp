// The checkout's models folder, core_eval's default --models. Compiled on its
// own, so core_eval_main.cpp compiles the same in every clone.
namespace orvel::core_eval {

extern const char* const kDefaultModelsDir;
const char* const kDefaultModelsDir = ORVEL_DEFAULT_MODELS_DIR;

}  // namespace orvel::core_eval

// The setup document and its style sheet, as the build embedded them.
#include <cstddef>

#include "tarn/setup/view.h"

namespace setup_ui::assets {

namespace embedded {
extern const unsigned char setup_rml[];
extern const std::size_t setup_rml_size;
extern const unsigned char setup_rcss[];
extern const std::size_t setup_rcss_size;
}  // namespace embedded

const std::string_view kDocumentRml(reinterpret_cast<const char*>(embedded::setup_rml), embedded::setup_rml_size);
const std::string_view kDocumentRcss(reinterpret_cast<const char*>(embedded::setup_rcss), embedded::setup_rcss_size);

}  // namespace setup_ui::assets

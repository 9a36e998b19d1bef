// Program entry. For now the program prepares its folders and database and reports where
// they are; the local server and the window are started from here once they exist.

#include "db/schema.hpp"
#include "paths.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    using namespace corvane;
    try {
        const paths::Paths& p = paths::load_for_process(argc > 0 ? argv[0] : "");
        db::open(p.DB_FILE);
        std::cout << paths::APP_NAME << " " << paths::VERSION << "\n"
                  << "Thư mục dữ liệu: " << p.DATA.string() << "\n"
                  << "Cơ sở dữ liệu đã sẵn sàng: " << p.DB_FILE.string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

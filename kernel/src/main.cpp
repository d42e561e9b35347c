// Process entry: everything happens in basic_main.
int basic_main(int argc, char** argv);

int main(int argc, char** argv)
{
    return basic_main(argc, argv);
}

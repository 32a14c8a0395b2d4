// Owner of the precompiled headers the tests reuse; it is never run.
int main()
{
    return 0;
}
